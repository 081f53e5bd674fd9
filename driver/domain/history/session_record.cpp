// A named session's file: pretty JSON of seven text fields, read back strictly enough that a
// damaged file counts as no session at all.
#include "driver/domain/history/session_record.hpp"

#include <array>

#include "base/json/compact_object.hpp"
#include "base/json/json_reader.hpp"
#include "driver/domain/harness/harness_identity.hpp"
#include "driver/domain/turn/stored_record.hpp"

namespace bridlewick {
namespace {

using namespace base::record_vocabulary;
using S = SessionRecord;

// Reading and writing share these two words, so a written origin reads back as the same value.
constexpr std::string_view kOpenedOnServer = "server";
constexpr std::string_view kOpenedHeadless = "headless";

// An origin's word; any other word is no record this driver can continue rightly.
RecordResult<SessionOrigin> read_origin(const ValueRef& v) {
  auto word = base::read_text(v);
  if (!word) return std::unexpected(word.error());
  if (*word == kOpenedOnServer) return SessionOrigin::server;
  if (*word == kOpenedHeadless) return SessionOrigin::headless;
  // An unknown word fails the whole record instead of falling back to headless, because the
  // session would then be continued in the wrong place.
  return std::unexpected(v.value_error("\"headless\" or \"server\""));
}

// The order is part of the format: it is the order of values in the array form, and
// serialize_session_record picks names by position (0 to 6 in its loop, then 9, 7 and 8). Add new
// fields at the end, or both break.
constexpr std::array<FieldSpec<S>, 10> kFields{{
    {"schema_version", Presence::required, into<&S::schema_version, base::read_text>},
    {"name", Presence::required, into<&S::name, base::read_text>},
    {"project", Presence::required, into<&S::project, base::read_text>},
    {"harness", Presence::required, into<&S::harness, base::read_text>},
    {"token", Presence::required, into<&S::token, base::read_text>},
    {"created", Presence::required, into<&S::created, base::read_text>},
    {"updated", Presence::required, into<&S::updated, base::read_text>},
    {"usage_totals", Presence::optional, into<&S::usage_totals, base::read_optional<read_usage>>},
    {"session_name", Presence::optional, into<&S::session_name, read_opt_text>},
    {"opened_on", Presence::optional, into<&S::origin, read_origin>},
}};
constexpr RecordSpec<S> kSpec{"struct SessionRecord", kFields, SurplusForm::fewer_elements_in_array,
                              true, true};

}  // namespace

std::string_view session_origin_word(SessionOrigin origin) {
  return origin == SessionOrigin::server ? kOpenedOnServer : kOpenedHeadless;
}

std::string serialize_session_record(const SessionRecord& record) {
  // These pointers must stay in step with the first seven entries of kFields, because the loop
  // pairs name and value by index alone.
  const std::array<const std::string*, 7> values = {
      &record.schema_version, &record.name,    &record.project, &record.harness,
      &record.token,          &record.created, &record.updated};
  std::string out = "{\n";
  for (std::size_t i = 0; i < values.size(); ++i) {
    out.append("  ");
    base::append_json_string(out, kFields[i].name);
    out.append(": ");
    base::append_json_string(out, *values[i]);
    // The comma is right even after the seventh field, because the usage_totals line is always
    // written later.
    out.append(",\n");
  }
  // The origin is written before the totals although it comes last in kFields. In the object form
  // fields are found by key, so this does not affect reading, and its trailing comma stays valid
  // because the totals follow.
  if (record.origin == SessionOrigin::server) {
    out.append("  ");
    base::append_json_string(out, kFields[9].name);
    out.append(": ");
    base::append_json_string(out, session_origin_word(record.origin));
    out.append(",\n");
  }
  out.append("  ");
  base::append_json_string(out, kFields[7].name);
  out.append(": ");
  // Unknown totals are written as null, which keeps them distinct from a usage that is present but
  // empty.
  out.append(record.usage_totals ? usage_to_json(*record.usage_totals) : std::string("null"));
  // The totals line ends without a comma, so the optional name brings its own in front.
  if (record.session_name) {
    out.append(",\n  ");
    base::append_json_string(out, kFields[8].name);
    out.append(": ");
    base::append_json_string(out, *record.session_name);
  }
  out.append("\n}\n");
  return out;
}

std::optional<SessionRecord> parse_session_record(std::string_view text) {
  auto value = base::parse_json(text, base::JsonReadOptions{.refuse_duplicate_keys = true});
  if (!value) return std::nullopt;
  auto record = read_stored_record(*value, kSpec);
  // The field table accepts any string as harness, so the identity is checked separately here. The
  // reason for a failure is dropped: the caller sees a damaged file just as it sees no session.
  if (!record || !parse_harness_identity(record->harness)) return std::nullopt;
  return std::move(*record);
}

}  // namespace bridlewick
