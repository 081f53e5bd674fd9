#pragma once

// The name of the generic JSON value without its definition, for headers whose signatures only
// pass a `Json` by reference or pointer. Code that builds, reads or holds a value includes
// "base/json/json.hpp" instead.

#include <nlohmann/json_fwd.hpp>

namespace base {

// The one generic value type of the system: objects keep their insertion order.
using Json = nlohmann::ordered_json;

}  // namespace base
