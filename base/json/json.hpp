#pragma once

// The generic JSON value, complete: for code that builds, reads or holds one. A header that only
// passes a `Json` by reference includes "base/json/json_fwd.hpp".

#include <nlohmann/json.hpp>

#include "base/json/json_fwd.hpp"
