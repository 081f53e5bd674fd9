#pragma once

#include <optional>
#include <string>

#include "app/program/app_error.hpp"
#include "app/event/filter.hpp"

namespace tessaloom {

// Reads the text of `--event-filter`: an inline JSON object when its first non-blank character
// is "{", else the path of a YAML or JSON filter file. Gives no filter when the option is absent,
// else a filter that passed `check_event_filter`, or a configuration error.
AppResult<std::optional<Filter>> parse_event_filter_arg(const std::optional<std::string>& text);

}  // namespace tessaloom
