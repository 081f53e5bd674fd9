// One walk over line output for the final text, usage, session id, events and deferred tool
// call, either over a finished text or fed line by line while the turn runs. Output that is one
// JSON document is read by the whole-output readers, which read it whole anyway.
#include "driver/domain/adapters/output/turn_output.hpp"

#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/text/utf8.hpp"
#include "driver/domain/adapters/output/json_lines.hpp"
#include "driver/domain/harness/harness_descriptor.hpp"

namespace bridlewick {

namespace {

// The JSON failure signal and billed usage of output that is one document (an array's messages
// read as lines), in place of what the lines gave.
void read_failure_signals(FailureDialect dialect, const base::Json& document,
                          TurnOutputReading& out) {
  out.json_failure.reset();
  out.billed_usage = false;
  auto read = [&](const base::Json& message) {
    if (auto signal = failure_signal_of_line(dialect, message))
      out.json_failure = std::move(signal);
    if (shows_billed_usage(message)) out.billed_usage = true;
  };
  if (document.is_array()) {
    for (const base::Json& message : document) read(message);
  } else {
    read(document);
  }
}

// The text-format answer: the output trimmed, none when nothing is left.
std::optional<FinalText> raw_answer(std::string_view text) {
  std::string_view trimmed = base::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return FinalText{std::string(trimmed), "raw"};
}

}  // namespace

bool reads_json_lines(OutputFormat format, StdoutKind kind) {
  return format != OutputFormat::Text || kind == StdoutKind::Protocol;
}

TurnOutputReading read_turn_output(std::string_view stdout_text, OutputFormat format,
                                   FailureDialect dialect, StdoutKind kind) {
  TurnOutputReading out;
  if (!reads_json_lines(format, kind)) {
    out.final_text = raw_answer(stdout_text);
    return out;
  }
  std::string_view trimmed = base::trim_white_space(stdout_text);
  std::optional<base::Json> document;
  if (format != OutputFormat::Text && !trimmed.empty()) {
    if (auto parsed = base::parse_json(trimmed)) document = std::move(*parsed);
  }
  if (format == OutputFormat::Text || trimmed.empty() || document) {
    out.printed_structure = document && is_json_structure(*document);
    out.final_text = extract_final_text(stdout_text, format);
    out.usage = extract_usage(stdout_text);
    out.session_id = extract_session_id(stdout_text);
    out.events = collect_action_events(stdout_text, format);
    out.deferred = find_deferred_tool_use(stdout_text);
    out.ending = read_turn_ending(stdout_text);
    out.json_failure = classify_failure_from_json(dialect, stdout_text);
    out.billed_usage = output_shows_billed_usage(stdout_text);
    return out;
  }
  FinalTextOfLines text(format);
  UsageOfLines usage;
  ExtractionContext context;
  CollectedEvents events;
  take_each_ndjson_value(stdout_text, [&](base::Json&& value) {
    if (is_json_structure(value)) out.printed_structure = true;
    text.feed(value);
    usage.feed(value);
    if (!out.session_id) out.session_id = session_id_of_line(value);
    if (auto use = deferred_tool_use_of_line(value)) out.deferred = std::move(use);
    if (auto ending = turn_ending_of_line(value)) out.ending = std::move(ending);
    if (auto signal = failure_signal_of_line(dialect, value)) out.json_failure = std::move(signal);
    if (!out.billed_usage && shows_billed_usage(value)) out.billed_usage = true;
    // The last reader of the value: the events take its texts and inputs.
    for (const ActionEvent& e : extract_tool_calls(context, std::move(value))) {
      events.events.push_back(e);
    }
  });
  out.final_text = text.finish();
  out.usage = usage.finish();
  out.events = finish_action_events(context, std::move(events), format);
  return out;
}

// What the line readers keep between lines.
struct TurnOutputReader::Lines {
  Lines(OutputFormat format, std::optional<TimingTelemetry> telemetry)
      : text(format), timing(std::make_shared<TurnTimingScan>(telemetry)) {}

  FinalTextOfLines text;
  UsageOfLines usage;
  ExtractionContext context;
  CollectedEvents events;
  std::optional<std::string> session_id;
  std::optional<DeferredToolUse> deferred;
  std::optional<TurnEnding> ending;
  std::optional<FailureSignal> json_failure;
  bool billed_usage = false;
  bool printed_structure = false;
  std::shared_ptr<TurnTimingScan> timing;
  std::uint64_t non_blank_lines = 0;
  bool some_line_unparsed = false;
  // The value of the first line, kept only while it is the only one: output of a single line
  // is one JSON document and read as such.
  std::optional<base::Json> only_value;
};

TurnOutputReader::TurnOutputReader(OutputFormat format, std::optional<TimingTelemetry> timing,
                                   TurnEventSink sink, FailureDialect dialect, StdoutKind kind)
    : format_(format),
      dialect_(dialect),
      kind_(kind),
      sink_(std::move(sink)),
      lines_(std::make_unique<Lines>(format, timing)) {}

TurnOutputReader::~TurnOutputReader() = default;
TurnOutputReader::TurnOutputReader(TurnOutputReader&&) noexcept = default;
TurnOutputReader& TurnOutputReader::operator=(TurnOutputReader&&) noexcept = default;

void TurnOutputReader::feed(std::string_view line, unsigned __int128 elapsed_ms,
                            const std::string& at) {
  // A text answer is read whole at the end, as text.
  if (!reads_json_lines(format_, kind_)) return;
  Lines& l = *lines_;
  std::string repaired;
  if (!base::is_valid_utf8(line)) {
    repaired = base::utf8_lossy(line);
    line = repaired;
  }
  if (base::is_blank(line)) return;
  ++l.non_blank_lines;
  if (l.non_blank_lines == 2) l.only_value.reset();
  std::optional<base::Json> value = parse_output_line(line);
  if (!value) {
    l.some_line_unparsed = true;
    return;
  }
  if (is_json_structure(*value)) l.printed_structure = true;
  l.timing->line(*value, elapsed_ms, at);
  l.text.feed(*value);
  l.usage.feed(*value);
  if (!l.session_id) l.session_id = session_id_of_line(*value);
  if (auto use = deferred_tool_use_of_line(*value)) l.deferred = std::move(use);
  if (auto ending = turn_ending_of_line(*value)) l.ending = std::move(ending);
  if (auto signal = failure_signal_of_line(dialect_, *value)) l.json_failure = std::move(signal);
  if (!l.billed_usage && shows_billed_usage(*value)) l.billed_usage = true;
  if (l.non_blank_lines == 1) l.only_value = *value;
  // The last reader of the line: the events take its texts and inputs.
  for (const ActionEvent& event : extract_tool_calls(l.context, std::move(*value))) {
    if (sink_ && !stop_requested_ && sink_(event)) stop_requested_ = true;
    l.events.events.push_back(event);
  }
}

void TurnOutputReader::read_array_signals(const base::Json& array, TurnOutputReading& out) const {
  UsageOfLines usage;
  out.session_id.reset();
  out.deferred.reset();
  out.ending.reset();
  for (const base::Json& message : array) {
    usage.feed(message);
    if (!out.session_id) out.session_id = session_id_of_line(message);
    if (auto use = deferred_tool_use_of_line(message)) out.deferred = std::move(use);
    if (auto ending = turn_ending_of_line(message)) out.ending = std::move(ending);
  }
  out.usage = usage.finish();
  read_failure_signals(dialect_, array, out);
}

TurnOutputReading TurnOutputReader::finish(std::string_view kept_text, bool kept_whole) {
  Lines& l = *lines_;
  TurnOutputReading out;
  out.timing = l.timing;
  std::optional<FinalText> text_answer;
  if (format_ == OutputFormat::Text) text_answer = raw_answer(kept_text);
  if (!reads_json_lines(format_, kind_)) {
    out.final_text = std::move(text_answer);
    return out;
  }
  // A document over several lines: its lines mostly do not parse on their own, and only the
  // whole text says what it holds.
  if (l.some_line_unparsed && l.non_blank_lines > 1 && kept_whole) {
    std::string_view trimmed = base::trim_white_space(kept_text);
    if (auto document = base::parse_json(trimmed)) {
      TurnOutputReading whole = read_turn_output(kept_text, format_, dialect_, kind_);
      whole.timing = l.timing;
      if (format_ == OutputFormat::Text) whole.final_text = std::move(text_answer);
      return whole;
    }
  }
  out.usage = l.usage.finish();
  out.session_id = std::move(l.session_id);
  out.deferred = std::move(l.deferred);
  out.ending = std::move(l.ending);
  out.json_failure = std::move(l.json_failure);
  out.billed_usage = l.billed_usage;
  // A single line that is one array holds the turn's messages: its signals are theirs.
  if (l.only_value && l.only_value->is_array()) read_array_signals(*l.only_value, out);
  out.printed_structure = format_ != OutputFormat::Text && l.printed_structure;
  if (format_ == OutputFormat::Text) {
    out.final_text = std::move(text_answer);
  } else if (l.only_value) {
    out.final_text = final_text_of_document(*l.only_value, format_);
  } else {
    out.final_text = l.text.finish();
  }
  if (l.only_value && l.only_value->is_array()) {
    // The events of a one-line array are those of its elements.
    ExtractionContext context;
    CollectedEvents events;
    for (base::Json& element : *l.only_value) {
      for (const ActionEvent& e : extract_tool_calls(context, std::move(element))) {
        events.events.push_back(e);
      }
    }
    out.events = finish_action_events(context, std::move(events), format_);
  } else {
    out.events = finish_action_events(l.context, std::move(l.events), format_);
  }
  return out;
}

TurnOutputReader turn_output_reader_for(const HarnessDescriptor& descriptor,
                                        OutputFormat output_format, TurnEventSink sink,
                                        StdoutKind kind) {
  return TurnOutputReader(output_format, timing_telemetry_for(descriptor, output_format),
                          std::move(sink), failure_dialect_of(descriptor.id), kind);
}

std::optional<TimingTelemetry> timing_telemetry_for(const HarnessDescriptor& descriptor,
                                                    OutputFormat output_format) {
  if (descriptor.timing_telemetry && output_format == descriptor.timing_format) {
    return descriptor.timing_telemetry;
  }
  return std::nullopt;
}

}  // namespace bridlewick
