#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/domain/adapters/output/timed_chunk.hpp"
#include "driver/domain/turn/left_process.hpp"
#include "driver/domain/turn/turn_outcome.hpp"

namespace bridlewick {

struct TurnOutputReading;

// What a child turn leaves for the turn-result builder. A plain turn sets only the statuses
// ok, nonzero, timeout, cancelled and spawn-error. The texts are the kept copies of the streams
// (head and tail past a bound); `reading` is what the turn's output said, read from every line
// as it arrived (then `chunks` stay empty), and none for output only captured.
struct ChildTurnOutput {
  std::optional<unsigned __int128> duration_ms;
  std::string stdout_text;
  std::string stderr_text;
  std::string started_at;
  std::vector<TimedChunk> chunks;
  std::optional<std::string> error;
  std::optional<std::string> finished_at;
  std::optional<std::int32_t> exit_code;
  // The signal that ended the tool when bridlewick did not send it (RunResult's).
  std::optional<std::int32_t> signal;
  TurnStatus status = TurnStatus::Ok;
  // False for a turn whose prompt never reached its tool: the run was stopped before the tool
  // started, or as it started and before the prompt was written to it. Such a turn never ran.
  bool prompt_sent = true;
  std::shared_ptr<TurnOutputReading> reading;
  // Whether the turn named a file for the harness to write its usage into, and that file's text
  // when the harness wrote one.
  bool asked_usage_file = false;
  std::optional<std::string> usage_file_text;
  // Whether stdout holds a control protocol's lines (a dialogue with the tool, a server's event
  // stream) rather than what the tool printed in the turn's format: JSON lines in any format.
  bool protocol_stdout = false;
  // What the tool left running: still running after it, and ended by the turn (RunResult's).
  std::vector<LeftProcess> left_running;
  std::vector<LeftProcess> left_ended;
};

}  // namespace bridlewick
