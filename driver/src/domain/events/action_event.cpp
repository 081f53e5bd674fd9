/*
 * Writes an action event as compact JSON text and reads one back from a generic JSON value. The
 * reader first has the value sorted into one slot per entry of the field table, then reads each
 * slot by its number, stopping at the first field that fails. The writer puts its keys out in the
 * same order as the table.
 */
#include "driver/domain/events/action_event.hpp"

#include "base/json/compact_object.hpp"
#include "base/json/json_writer.hpp"

namespace bridlewick {
namespace {

// The slot numbers f[0] to f[10] in the reader are positions in this list, so moving or inserting
// a name means renumbering them.
constexpr std::array<std::string_view, 11> kFields = {
    "kind",       "name",        "input",       "output", "index",        "tool_call_id",
    "started_at", "finished_at", "duration_ms", "status", "timing_source"};

// An array needs 10 of the 11 values, so only timing_source may be left off its end.
constexpr RecordShape kShape{"struct ActionEvent", kFields, 10};

}  // namespace

std::string action_event_to_json(const ActionEvent& event) {
  std::string out;
  out.reserve(128);
  base::CompactObject o(out);
  o.text("kind", event.kind);
  o.text_or_null("name", event.name);
  if (event.input) {
    o.json("input", *event.input);
  } else {
    o.null("input");
  }
  o.text_or_null("output", event.output);
  o.u64("index", event.index);
  o.text_or_null("tool_call_id", event.tool_call_id);
  o.text_or_null("started_at", event.started_at);
  o.text_or_null("finished_at", event.finished_at);
  o.u128_or_null("duration_ms", event.duration_ms);
  if (event.status) {
    o.text("status", tool_call_status_word(*event.status));
  } else {
    o.null("status");
  }
  // Left out when unset, where an unset status is written as null.
  if (event.timing_source) o.text("timing_source", timing_source_word(*event.timing_source));
  o.close();
  return out;
}

ReadResult<ActionEvent> deserialize_action_event(const base::Json& value) {
  auto fields = gather_record_fields(value, kShape);
  if (!fields) return std::unexpected(fields.error());
  const auto& f = *fields;
  ActionEvent event;

  BRIDLEWICK_READ_INTO(event.kind, read_text(f[0], "kind"));
  BRIDLEWICK_READ_INTO(event.name, read_optional_text(f[1]));
  // A JSON null counts as no input, matching the null written for an event without one.
  if (f[2] != nullptr && !f[2]->is_null()) event.input = *f[2];
  BRIDLEWICK_READ_INTO(event.output, read_optional_text(f[3]));
  BRIDLEWICK_READ_INTO(event.index, read_u64(f[4], "index"));
  BRIDLEWICK_READ_INTO(event.tool_call_id, read_optional_text(f[5]));
  BRIDLEWICK_READ_INTO(event.started_at, read_optional_text(f[6]));
  BRIDLEWICK_READ_INTO(event.finished_at, read_optional_text(f[7]));
  BRIDLEWICK_READ_INTO(event.duration_ms, read_optional_u128(f[8]));
  std::optional<std::size_t> word;
  // The position found is cast straight to the enum, so the word table must follow the
  // enumerators' order.
  BRIDLEWICK_READ_INTO(word, read_enum_field(f[9], kToolCallStatusWords, true, "status"));
  if (word) event.status = static_cast<ToolCallStatus>(*word);
  BRIDLEWICK_READ_INTO(word, read_enum_field(f[10], kTimingSourceWords, true, "timing_source"));
  if (word) event.timing_source = static_cast<TimingSource>(*word);
  return event;
}

}  // namespace bridlewick
