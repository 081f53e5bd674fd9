// One walk over line output for the final text, usage, session id and events. Output that is
// one JSON document is read by the separate readers, which read it whole anyway.
#include "driver/domain/adapters/output/turn_output.hpp"

#include "base/json/json_reader.hpp"
#include "base/text/utf8.hpp"
#include "driver/domain/adapters/output/json_lines.hpp"
#include "base/json/json.hpp"

namespace bridlewick {

TurnOutputReading read_turn_output(std::string_view stdout_text, OutputFormat format) {
  TurnOutputReading out;
  std::string_view trimmed = base::trim_white_space(stdout_text);
  if (format == OutputFormat::Text || trimmed.empty() || base::parse_json(trimmed)) {
    out.final_text = extract_final_text(stdout_text, format);
    out.usage = extract_usage(stdout_text);
    out.session_id = extract_session_id(stdout_text);
    out.events = collect_action_events(stdout_text, format);
    return out;
  }
  FinalTextOfLines text(format);
  UsageOfLines usage;
  ExtractionContext context;
  CollectedEvents events;
  for_each_ndjson_value(stdout_text, [&](const base::Json& value) {
    text.feed(value);
    usage.feed(value);
    if (!out.session_id) out.session_id = session_id_of_line(value);
    for (ActionEvent& e : extract_tool_calls(context, value)) events.events.push_back(std::move(e));
  });
  out.final_text = text.finish();
  out.usage = usage.finish();
  out.events = finish_action_events(context, std::move(events), format);
  return out;
}

}  // namespace bridlewick
