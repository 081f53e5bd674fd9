#pragma once

#include <span>
#include <string_view>

#include "driver/domain/errors/driver_error.hpp"

namespace bridlewick {

// The top-level configuration keys whose values decide a refusal of a run's settings (the
// harness selection, the answer schema and the checks of validate_run_settings), the most telling
// first, so that a reader holding the configuration can show the line to change. Empty for a
// refusal that no configuration key decides: one of the request's own options, or any other
// error.
std::span<const std::string_view> settings_keys_of(const DriverError& error);

}  // namespace bridlewick
