#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "driver/domain/adapters/output/failure_classification.hpp"
#include "driver/domain/adapters/output/final_text.hpp"
#include "driver/domain/adapters/output/output_signals.hpp"
#include "driver/domain/adapters/output/tool_call_events.hpp"
#include "driver/domain/adapters/output/turn_timing.hpp"

namespace bridlewick {

// What a turn's standard output holds: what the tool printed in the turn's output format, or the
// lines of a control protocol (a dialogue with the tool, a server's event stream), which are JSON
// lines whatever format the turn was asked for.
enum class StdoutKind { Printed, Protocol };

// Whether the lines of such an output are read for their JSON: in the text format a tool prints
// its answer and nothing else, so a line of it that parses as JSON is the agent's words (a log it
// quotes, an example it gives), never the tool's usage, session or ending.
bool reads_json_lines(OutputFormat format, StdoutKind kind);

// What a finished turn's output says, read in one walk: the same values as the separate
// readers give (`extract_final_text`, `extract_usage`, `extract_session_id`,
// `collect_action_events`, `find_deferred_tool_use`, `read_turn_ending`), at a fraction of the
// parsing for line output. `timing` is the scan of a reading fed while the turn ran (none
// otherwise).
struct TurnOutputReading {
  std::optional<FinalText> final_text;
  std::optional<UsageReading> usage;
  std::optional<std::string> session_id;
  std::optional<CollectedEvents> events;
  std::optional<DeferredToolUse> deferred;
  // How the last line that ended a turn ended it (`read_turn_ending`).
  std::optional<TurnEnding> ending;
  std::shared_ptr<const TurnTimingScan> timing;
  // The last signal of the JSON failure rules (`classify_failure_from_json`) in the reader's
  // dialect, and whether any line showed billed usage.
  std::optional<FailureSignal> json_failure;
  bool billed_usage = false;
  // Whether any value of the output was a JSON object or array: the structure the json and
  // stream-json formats promise, whether or not a reader above found its meaning (json and
  // stream-json formats only; false for text).
  bool printed_structure = false;
};

// A printed text-format output gives its final text alone (`reads_json_lines`).
TurnOutputReading read_turn_output(std::string_view stdout_text, OutputFormat format,
                                   FailureDialect dialect = FailureDialect::Other,
                                   StdoutKind kind = StdoutKind::Printed);

// Receives each event as the line that finishes it is read; true asks the turn to stop.
using TurnEventSink = std::function<bool(const ActionEvent& event)>;

// The reader of one turn's standard output, fed every line as it arrives (raw bytes; invalid
// UTF-8 is repaired as the captured text is) so the turn's meaning comes from the whole stream
// while only a bounded copy of the bytes is kept. Each line is parsed once and visited by every
// reader; events go to the sink as they come (none after the sink asked to stop) and are kept
// for the report. `finish` gives what `read_turn_output` gives over the whole output; it is
// given the kept copy and whether that copy is the whole output, for the one shape that needs
// the text itself (a JSON document written over several lines) and for text-format answers.
class TurnOutputReader {
 public:
  TurnOutputReader(OutputFormat format, std::optional<TimingTelemetry> timing,
                   TurnEventSink sink = {}, FailureDialect dialect = FailureDialect::Other,
                   StdoutKind kind = StdoutKind::Printed);
  ~TurnOutputReader();
  TurnOutputReader(TurnOutputReader&&) noexcept;
  TurnOutputReader& operator=(TurnOutputReader&&) noexcept;

  void feed(std::string_view line, unsigned __int128 elapsed_ms, const std::string& at);
  bool stop_requested() const { return stop_requested_; }
  TurnOutputReading finish(std::string_view kept_text, bool kept_whole);

 private:
  // Every line signal of output that is one array on one line, read from its messages.
  void read_array_signals(const base::Json& array, TurnOutputReading& out) const;

  struct Lines;
  OutputFormat format_;
  FailureDialect dialect_;
  StdoutKind kind_;
  TurnEventSink sink_;
  bool stop_requested_ = false;
  std::unique_ptr<Lines> lines_;
};

// The reader a turn of this harness in this format is fed with while it runs: its timing
// markers and its failure dialect, and the sink its events go to as they are read.
TurnOutputReader turn_output_reader_for(const HarnessDescriptor& descriptor,
                                        OutputFormat output_format, TurnEventSink sink = {},
                                        StdoutKind kind = StdoutKind::Printed);

// The step markers a turn's timing is read with: the harness's own when the turn's format is
// its timing format, else none (tool calls are timed as stdout shows them).
std::optional<TimingTelemetry> timing_telemetry_for(const HarnessDescriptor& descriptor,
                                                    OutputFormat output_format);

}  // namespace bridlewick
