#include "graph/events_section.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "record/record_messages.hpp"
#include "record/record_reader.hpp"
#include "record/value_readers.hpp"

namespace tessaloom {
namespace {

using base::FieldSpec;
using base::into;
using base::Presence;
using base::RecordResult;
using base::RecordSpec;
using base::SurplusForm;

constexpr std::array<std::string_view, 6> kDimensionNames = {"phase", "run_id", "node",
                                                             "step",  "member", "persona"};

std::optional<std::string>* dimension_slot(MatchFields& fields, std::string_view key) {
  if (key == "phase") return &fields.phase;
  if (key == "run_id") return &fields.run_id;
  if (key == "node") return &fields.node;
  if (key == "step") return &fields.step;
  if (key == "member") return &fields.member;
  if (key == "persona") return &fields.persona;
  return nullptr;
}

// `source` and `kind` are taken out first, wherever they stand; their type errors name the key.
RecordResult<std::optional<std::string>> take_named_text(const base::Json& object,
                                                         std::string_view key) {
  const auto found = object.find(std::string(key));
  if (found == object.end() || found->is_null()) return std::optional<std::string>{};
  if (!found->is_string()) {
    return std::unexpected(base::RecordError{
        fmt::format("{}: {}", key, base::invalid_type_message(*found, "a string")), {}});
  }
  return std::optional<std::string>(found->get<std::string>());
}

RecordResult<EventMatcher> read_matcher(const base::ValueRef& v) {
  const base::Json& value = v.json();
  if (!value.is_object()) return std::unexpected(v.type_error("a map"));
  EventMatcher matcher;
  auto source = take_named_text(value, "source");
  if (!source) return std::unexpected(std::move(source.error()));
  matcher.source = std::move(*source);
  auto kind = take_named_text(value, "kind");
  if (!kind) return std::unexpected(std::move(kind.error()));
  matcher.kind = std::move(*kind);
  for (const auto& entry : value.items()) {
    const std::string& key = entry.key();
    if (key == "source" || key == "kind") continue;
    auto* slot = dimension_slot(matcher.fields, key);
    if (slot == nullptr) {
      return std::unexpected(v.error(base::unknown_field_message(key, kDimensionNames)));
    }
    if (entry.value().is_null()) continue;
    if (!entry.value().is_string()) {
      return std::unexpected(v.error(base::invalid_type_message(entry.value(), "a string")));
    }
    *slot = entry.value().get<std::string>();
  }
  return matcher;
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
