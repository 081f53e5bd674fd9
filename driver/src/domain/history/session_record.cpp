/*
 * Turns a session record into an indented JSON object of seven string fields and back. Both
 * directions walk members() and kFields in step, so index i stands for the same field on either
 * side. Reading gives nothing at the first step that fails, so a caller never sees a half-filled
 * record.
 */
#include "driver/domain/history/session_record.hpp"

#include <array>

#include "base/json/compact_object.hpp"
#include "base/json/json_writer.hpp"
#include "driver/domain/events/record_fields.hpp"
#include "driver/domain/harness/harness_identity.hpp"
#include "base/json/json_reader.hpp"

namespace bridlewick {
namespace {

constexpr std::array<std::string_view, 7> kFields = {
    "schema_version", "name", "project", "harness", "token", "created", "updated"};
constexpr RecordShape kShape{"struct SessionRecord", kFields, kFields.size()};

// The order must match kFields: all members are strings, so a swapped pair would still compile but
// store values under each other's keys.
std::array<std::string SessionRecord::*, 7> members() {
  return {&SessionRecord::schema_version, &SessionRecord::name,  &SessionRecord::project,
          &SessionRecord::harness,        &SessionRecord::token, &SessionRecord::created,
          &SessionRecord::updated};
}

}  // namespace

std::string serialize_session_record(const SessionRecord& record) {
  std::string out = "{\n";
  const auto fields = members();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    out.append("  ");
    base::append_json_string(out, kFields[i]);
    out.append(": ");
    base::append_json_string(out, record.*fields[i]);
    // The last field, i = 6, gets no comma because 7 < 7 is false.
    out.append(i + 1 < fields.size() ? ",\n" : "\n");
  }
  out.append("}\n");
  return out;
}

std::optional<SessionRecord> parse_session_record(std::string_view text) {
  auto value = base::parse_json(text, base::JsonReadOptions{.refuse_duplicate_keys = true});
  if (!value) return std::nullopt;
  auto gathered = gather_record_fields(*value, kShape);
  if (!gathered) return std::nullopt;
  SessionRecord record;
  const auto fields = members();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto read = read_text((*gathered)[i], kFields[i]);
    if (!read) return std::nullopt;
    record.*fields[i] = std::move(*read);
  }
  // This is only a check; the record keeps the harness text as it was read.
  if (!parse_harness_identity(record.harness)) return std::nullopt;
  return record;
}

}  // namespace bridlewick
