#include "domain/events/action_event.hpp"

#include "domain/events/json_text.hpp"

namespace bridlewick {
namespace {

constexpr std::array<std::string_view, 11> kFields = {
    "kind",       "name",        "input",       "output", "index",        "tool_call_id",
    "started_at", "finished_at", "duration_ms", "status", "timing_source"};

constexpr RecordShape kShape{"struct ActionEvent", kFields, 10};

}  // namespace

std::string action_event_to_json(const ActionEvent& event) {
  std::string out;
  out.reserve(128);
  CompactObject o(out);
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
  if (event.timing_source) o.text("timing_source", timing_source_word(*event.timing_source));
  o.close();
  return out;
}

ReadResult<ActionEvent> deserialize_action_event(const base::Json& value) {
  auto fields = gather_record_fields(value, kShape);
  if (!fields) return std::unexpected(fields.error());
  const auto& f = *fields;
  ActionEvent event;

  auto kind = read_text(f[0], "kind");
  if (!kind) return std::unexpected(kind.error());
  event.kind = std::move(*kind);

  auto name = read_optional_text(f[1]);
  if (!name) return std::unexpected(name.error());
  event.name = std::move(*name);

  if (f[2] != nullptr && !f[2]->is_null()) event.input = *f[2];

  auto output = read_optional_text(f[3]);
  if (!output) return std::unexpected(output.error());
  event.output = std::move(*output);

  auto index = read_u64(f[4], "index");
  if (!index) return std::unexpected(index.error());
  event.index = *index;

  for (auto [slot, target] :
       {std::pair{f[5], &event.tool_call_id}, std::pair{f[6], &event.started_at},
        std::pair{f[7], &event.finished_at}}) {
    auto text = read_optional_text(slot);
    if (!text) return std::unexpected(text.error());
    *target = std::move(*text);
  }

  auto duration = read_optional_u128(f[8]);
  if (!duration) return std::unexpected(duration.error());
  event.duration_ms = *duration;

  auto status = read_enum_field(f[9], kToolCallStatusWords, true, "status");
  if (!status) return std::unexpected(status.error());
  if (*status) event.status = static_cast<ToolCallStatus>(**status);

  auto timing = read_enum_field(f[10], kTimingSourceWords, true, "timing_source");
  if (!timing) return std::unexpected(timing.error());
  if (*timing) event.timing_source = static_cast<TimingSource>(**timing);

  return event;
}

}  // namespace bridlewick
