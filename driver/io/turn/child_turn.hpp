#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "driver/domain/runner/child_turn_output.hpp"
#include "driver/domain/runner/turn_job.hpp"
#include "driver/io/turn/live_process.hpp"
#include "driver/io/turn/turn_context.hpp"

namespace bridlewick {

class TurnOutputReader;

// Runs one job as a harness child from spawn to collected output. Never fails as a call: a
// program that cannot start, a deadline, a cancellation and a failed wait become a status with
// its message. With a reader, every stdout line is fed to it as it arrives and the output
// carries its reading.
ChildTurnOutput run_child_turn(const TurnJob& job, const TurnContext& context,
                               TurnOutputReader* reader = nullptr);

// Feeds every stdout line of the process to the reader as it arrives, with its time since the
// turn's start; the lines are then not kept as chunks. With `hold_back` at most 1 MiB of stdout
// waits unreceived (the child waits for room beyond that): only for a turn that keeps receiving
// stdout and never blocks on the child otherwise (a controlled turn writes into its stdin).
void observe_stdout(LiveProcess& process, TurnOutputReader& reader, MonoClock::time_point start,
                    std::int64_t start_unix_ms, bool hold_back);

// The output of a job the run never started because the run was stopped first.
ChildTurnOutput cancelled_turn_output(const TurnJob& job);

// The program and its arguments; `argv` is never empty.
std::pair<std::string, std::vector<std::string>> split_argv(const std::vector<std::string>& argv);

// Each stdout chunk with its milliseconds since the turn's start (0 when not later) and the
// RFC 3339 text of the start time plus that offset, so the times stay ordered when the wall
// clock jumps.
std::vector<TimedChunk> timed_chunks(MonoClock::time_point start, std::int64_t start_unix_ms,
                                     std::span<const OutputChunk> chunks);

// Milliseconds from one instant to a later one (0 when not later).
unsigned __int128 elapsed_ms(MonoClock::time_point from, MonoClock::time_point to);

// Milliseconds since the epoch on the wall clock; 0 for a clock before 1970.
std::int64_t wall_ms_now();

// The instant a turn started at `start` must end by; none for a zero or unrepresentable timeout.
std::optional<MonoClock::time_point> deadline_after(MonoClock::time_point start,
                                                    std::chrono::nanoseconds timeout);

// The status and exit code of a child that exited: ok for 0, nonzero otherwise, and no exit
// code when a signal ended it.
void record_exit(ChildTurnOutput& out, int raw_status);

// Lets the child go (stopping it at once with `force`) and fills the output's texts, timed
// chunks, duration and end time, and the reading of the reader its stdout was fed to.
void finish_turn_output(ChildTurnOutput& out, LiveProcess process, bool force,
                        MonoClock::time_point start, std::int64_t start_ms,
                        TurnOutputReader* reader = nullptr);

// The four messages a plain turn can end with.
std::string spawn_error_message(std::string_view program, std::string_view cause);
std::string wait_failed_message(std::string_view program);
std::string cancelled_message(std::string_view program);
std::string timeout_message(std::string_view program, std::uint64_t seconds);

}  // namespace bridlewick
