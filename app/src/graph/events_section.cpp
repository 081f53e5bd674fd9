#include "app/graph/events_section.hpp"

#include <array>
#include <string_view>

#include "app/event/filter.hpp"
#include "base/record/record_vocabulary.hpp"

namespace tessaloom {
namespace {

using namespace base::record_vocabulary;

// The same reading as `--event-filter`'s, so a matcher is refused with the same words whether a
// graph or the command line gives it; the typing of a graph keeps only the text.
RecordResult<EventMatcher> read_matcher(const base::ValueRef& v) {
  if (!v.json().is_object()) return std::unexpected(v.type_error("a map"));
  auto matcher = matcher_from_map(v.json());
  if (!matcher) return std::unexpected(v.error(std::move(matcher.error())));
  return std::move(*matcher);
}

constexpr auto read_matchers = base::read_list<read_matcher>;

constexpr std::array<FieldSpec<Filter>, 2> kFilterFields = {{
    {"include", Presence::optional, into<&Filter::include, read_matchers>},
    {"exclude", Presence::optional, into<&Filter::exclude, read_matchers>},
}};
constexpr RecordSpec<Filter> kFilterSpec{"struct Filter", kFilterFields,
                                         SurplusForm::fewer_elements_in_array};

constexpr std::array<FieldSpec<Events>, 1> kEventsFields = {{
    {"filter", Presence::optional,
     into<&Events::filter, base::read_optional<base::read_record_with<kFilterSpec>>>},
}};
constexpr RecordSpec<Events> kEventsSpec{"struct Events", kEventsFields,
                                         SurplusForm::fewer_elements_in_array};

}  // namespace

base::RecordResult<std::optional<Events>> read_events_section(const base::ValueRef& v) {
  return base::read_optional<base::read_record_with<kEventsSpec>>(v);
}

}  // namespace tessaloom
