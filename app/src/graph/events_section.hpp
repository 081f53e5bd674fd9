#pragma once

#include <optional>

#include "app/graph/graph_config.hpp"
#include "base/record/record_error.hpp"
#include "base/record/value_ref.hpp"

namespace tessaloom {

// The root key `events`: null is no section; a mapping or its sequence form is the section,
// with or without a filter typed into the event stream's `Filter`.
base::RecordResult<std::optional<Events>> read_events_section(const base::ValueRef& v);

}  // namespace tessaloom
