#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs/unique_fd.hpp"
#include "driver/domain/runner/child_turn_output.hpp"
#include "driver/domain/runner/turn_job.hpp"
#include "driver/io/turn/turn_context.hpp"

namespace bridlewick {

class TurnOutputReader;

// Receives each complete line of the child's stdout (decoded, trailing CR and LF stripped) as
// it arrives, and the last line without a newline at end of file; true ends the turn at once
// as `ok` without an exit code and stops the child (`cancelled`, once the run's stop was taken).
using LineHandler = std::function<bool(std::string_view line)>;

// What a turn does with its child beyond the job itself. Without any, the job's stdin bytes
// are written (while the output drains) and the child's exit decides.
struct TurnStreams {
  LineHandler on_line;
  // Fed every stdout line (raw bytes) as it arrives, before `on_line` sees it; the lines are
  // then not kept as chunks, and the output carries the reader's reading. A stop its event sink
  // asks for ends the turn as a true answer of `on_line` does.
  TurnOutputReader* reader = nullptr;
  // Takes the child's piped standard input right after the start, for a live turn that writes
  // into it; the job's stdin bytes are then not written.
  std::function<void(base::UniqueFd stdin_pipe)> adopt_stdin;
  // A stop the turn's live control took and that only the driver can carry out (the tool cannot
  // be told yet): it ends the tool as the run's stop does.
  std::function<bool()> stop_requested;
  // The tool's own way to be told of the run's stop (a controlled claude turn's interrupt
  // request), tried once when that stop is first seen; true when it was sent. A tool ended
  // mid-answer by a signal prints nothing of what it said and spent, while one told to stop ends
  // its turn with both: it gets the first half of the stop's grace to end it and exit, and only
  // then SIGTERM, with the rest of the grace before SIGKILL, so the stop takes no longer in all.
  std::function<bool()> ask_stop;
};

// Runs one job as a harness child from spawn to collected output: every stdout line becomes a
// timed chunk (or is fed to the reader) as it arrives, and each stream keeps its head and tail
// (`BoundedCapture`), so memory stays bounded whatever the child prints. Never fails as a call: a
// program that cannot start, a deadline, a cancellation (the caller's stop flag or the process-wide
// flag) and a failed wait become a status with its message. A turn the run's stop was taken on is
// `cancelled` however it came to its end (a line that ended it, an exit of its own, a deadline),
// and a stop taken as its tool started keeps the prompt that travels over the tool's input from
// being sent (`prompt_sent` false). Once the child exited, something it left holding its pipes
// gets 100 ms before the group is stopped.
ChildTurnOutput run_child_turn(const TurnJob& job, const TurnContext& context,
                               const TurnStreams& streams = {});

// The output of a job the run never started because the run was stopped first.
ChildTurnOutput cancelled_turn_output(const TurnJob& job);

// The output of a job whose turn could not be started for `cause` (no thread to run it): a
// spawn error.
ChildTurnOutput unstarted_turn_output(const TurnJob& job, std::string_view cause);

// The messages a turn can end with.
std::string spawn_error_message(std::string_view program, std::string_view cause);
// The error of a child that a signal this driver did not send ended.
std::string killed_by_signal_message(std::string_view program, int signal);
std::string wait_failed_message(std::string_view program);
// The error of a job the run was stopped before it started.
std::string cancelled_message(std::string_view program);

// What became of the processes a turn's tool left running once it ended: how many were ended,
// and the ids of those that could not be.
struct LeftoverCounts {
  std::uint64_t ended = 0;
  std::vector<pid_t> running;
};

// How the processes of a cancelled turn came to their end: whether the tool outlasted its grace
// and was killed, and what of the turn still ran after it (ended, or still running); and whether
// the stop had come by the time the tool started (it was stopped as it started).
struct CancelEnding {
  bool killed = false;
  std::chrono::milliseconds grace{0};
  LeftoverCounts left;
  bool as_started = false;
  // The tool was first sent its own request to stop its turn, and given this long to end by it;
  // `ended_when_asked` when it did, and no signal was sent.
  std::optional<std::chrono::milliseconds> asked_within;
  bool ended_when_asked = false;
};
std::string cancelled_message(std::string_view program, const CancelEnding& ending);
// The error of a tool that ended by itself, on a signal or with an exit code of any value, after
// the run was asked to stop (a signal the host sent it with its stop, say): cancelled, not a crash
// nor an answer.
std::string ended_after_stop_message(std::string_view program, int raw_status,
                                     const LeftoverCounts& left);
// The error of a tool that outlasted its timeout: "`PROGRAM` exceeded the Ns timeout and was "
// then ENDING, which says how the stop went ("killed" while that is not known yet).
std::string timeout_message(std::string_view program, std::uint64_t seconds,
                            const LeftoverCounts& left = {}, std::string_view ending = "killed");
// How a tool stopped at its timeout ended, by its wait status: "killed" by the SIGTERM, "killed:
// ..." once its grace ran out, or "stopped: ..." when it ended by itself within the grace.
std::string timeout_ending(int raw_status, std::chrono::milliseconds grace);

}  // namespace bridlewick
