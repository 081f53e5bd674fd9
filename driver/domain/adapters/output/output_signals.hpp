#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "base/json/json_writer.hpp"
#include "driver/domain/turn/usage.hpp"

namespace bridlewick {

// A usage reading and where it came from: "json" (the records of lines) or "json:summed-steps".
// `refused` says each value the output gave where a count or a cost belongs that can be neither
// (a negative, fractional or non-finite figure, text), which is left out of the reading.
struct UsageReading {
  Usage usage;
  std::string source;
  std::vector<std::string> refused;

  bool operator==(const UsageReading&) const = default;
};

// A tool call the harness deferred instead of running, with its tool name when it gave one.
struct DeferredToolUse {
  std::optional<std::string> name;

  bool operator==(const DeferredToolUse&) const = default;
};

// The usage record of one value: its `usage` token counts and its `total_cost_usd` or
// `cost_usd`, each only when it can be a count or a cost; none when nothing was read.
std::optional<Usage> line_usage(const base::Json& value);

// The usage reading of values fed one at a time, as `extract_usage` reads them.
class UsageOfLines {
 public:
  void feed(const base::Json& line);
  std::optional<UsageReading> finish() const;

 private:
  std::optional<Usage> records_;  // the lines' records: token counts summed, the last cost
  Usage sums_;
  std::vector<std::string> refused_;
};

// The session id one object line carries, by the rule of `extract_session_id`.
std::optional<std::string> session_id_of_line(const base::Json& line);

// The readers below walk the output's values as `for_each_output_element` gives them: the
// messages of a document that is one array, else the document or the lines.

// The lines' usage records (their token counts summed, the last one's cost), else the sums over
// step-finish parts, else none.
std::optional<UsageReading> extract_usage(std::string_view stdout_text);

// The usage a harness wrote into the file the driver named for it (copilot's
// `--usage-output-file`): every model's `usage` under `modelMetrics` summed, which counts the
// whole session the turn ran in, zero when no model served the session a request. None for a
// file that is no such document.
std::optional<UsageReading> usage_of_usage_file(std::string_view text);

// The token counts of the stats footer a harness prints on standard error (copilot's
// "Tokens    ↑ 12 • ↓ 7"), also a running total of the session; none without one, or when a
// figure is not a plain count.
std::optional<UsageReading> usage_of_stderr_footer(std::string_view stderr_text);

// The first non-empty `session_id`, `sessionID`, `sessionId` or `thread_id` text of an object line.
std::optional<std::string> extract_session_id(std::string_view stdout_text);

// The deferred tool call one line marks, or none.
std::optional<DeferredToolUse> deferred_tool_use_of_line(const base::Json& line);

// The last line that marks a deferred tool call, or none.
std::optional<DeferredToolUse> find_deferred_tool_use(std::string_view stdout_text);

}  // namespace bridlewick
