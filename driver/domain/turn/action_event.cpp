// One normalised event of a turn: its compact JSON and its tolerant record table.
#include "driver/domain/turn/action_event.hpp"

#include "base/json/compact_object.hpp"

namespace bridlewick {
namespace {
using namespace base::record_vocabulary;
using E = ActionEvent;

// Rows stand in the order of the struct's fields, which is also the order of the positional form,
// and their keys must match those `append_action_event_json` writes. Only "kind" and "index" are
// required. "timing_source" has to stay last, since `kSpec` lets a positional record stop one
// element short, at ten of the eleven. The enum readers pair words with values by position, so the
// word arrays must follow their enums.
constexpr std::array<FieldSpec<E>, 11> kFields{{
    {"kind", Presence::required, into<&E::kind, base::read_text>},
    {"name", Presence::optional, into<&E::name, read_opt_text>},
    {"input", Presence::optional, into<&E::input, base::read_optional<base::read_any>>},
    {"output", Presence::optional, into<&E::output, read_opt_text>},
    {"index", Presence::required, into<&E::index, base::read_u64>},
    {"tool_call_id", Presence::optional, into<&E::tool_call_id, read_opt_text>},
    {"started_at", Presence::optional, into<&E::started_at, read_opt_text>},
    {"finished_at", Presence::optional, into<&E::finished_at, read_opt_text>},
    {"duration_ms", Presence::optional, into<&E::duration_ms, base::read_optional<read_u128>>},
    {"status", Presence::optional,
     into<&E::status,
          base::read_optional<base::read_enum_in_order<ToolCallStatus, kToolCallStatusWords>>>},
    {"timing_source", Presence::optional,
     into<&E::timing_source,
          base::read_optional<base::read_enum_in_order<TimingSource, kTimingSourceWords>>>},
}};

// The positional form may leave out only the trailing "timing_source", which older lines lack.
constexpr RecordSpec<E> kSpec{"struct ActionEvent", kFields, SurplusForm::fewer_elements_in_array,
                              true, true, kFields.size() - 1};

}  // namespace

std::string action_event_to_json(const ActionEvent& event) {
  std::string out;
  out.reserve(128);
  append_action_event_json(out, event);
  return out;
}

std::size_t append_action_event_json(std::string& out, const ActionEvent& event) {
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
  // Taken between "tool_call_id" and "started_at", so the five fields after it can be swapped as
  // one piece. It is an offset into the whole of `out`, including whatever the caller had there
  // before. A field moved across this point would change what `ActionEventLog::retime` replaces.
  const std::size_t timing_at = out.size();
  o.text_or_null("started_at", event.started_at);
  o.text_or_null("finished_at", event.finished_at);
  o.u128_or_null("duration_ms", event.duration_ms);
  if (event.status) {
    o.text("status", tool_call_status_word(*event.status));
  } else {
    o.null("status");
  }
  // Left out when unknown, where the other optional fields are written as null.
  if (event.timing_source) o.text("timing_source", timing_source_word(*event.timing_source));
  // The closing brace falls after `timing_at`, so the head alone is not complete JSON.
  o.close();
  return timing_at;
}

base::RecordResult<ActionEvent> read_action_event(const base::ValueRef& v) {
  return base::read_record(v, kSpec);
}

// Shares `kSpec` with `read_action_event`, so a change to the table reaches both stored events and
// events nested in another record.
ReadResult<ActionEvent> deserialize_action_event(const base::Json& value) {
  return read_stored_record(value, kSpec);
}

}  // namespace bridlewick
