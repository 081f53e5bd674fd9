#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/graph/graph_config.hpp"
#include "base/json/json_fwd.hpp"
#include "base/record/record_error.hpp"
#include "base/record/record_keys.hpp"
#include "base/record/value_ref.hpp"

namespace tessaloom {

// Types a whole graph document. The error is the typing message alone, without any location or
// key path; callers put their own context in front. The value is not changed.
std::expected<GraphConfig, std::string> parse_graph_config(const base::Json& document);

// Types one member: a mapping tagged by its `kind` key, or a sequence whose first element is the
// kind.
std::expected<Member, std::string> parse_member(const base::Json& value);

// An unsigned 32-bit integer, by the same rule as a graph's integer keys.
std::expected<std::uint32_t, std::string> value_to_u32(const base::Json& value);

// The root key `events`: null is no section; a mapping or its sequence form is the section,
// with or without a filter typed into the event stream's `Filter`.
base::RecordResult<std::optional<Events>> read_events_section(const base::ValueRef& v);

// Every record a graph document holds and the keys each accepts, from the typing's own tables:
// the graph, both member kinds, their nested records and the event filter's. A filter's matcher
// is listed as "struct EventMatcher" with the keys `matcher_from_map` reads.
std::vector<base::RecordKeys> graph_record_keys();

}  // namespace tessaloom
