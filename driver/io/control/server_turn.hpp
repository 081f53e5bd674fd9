#pragma once

// A controlled turn run against a harness's own HTTP server instead of a child process: a
// lease on a warm pooled server, a readiness wait, a session, the prompt posted from a thread
// of its own, the event stream followed to the turn's end, permission answers and the
// redirection an interrupt armed; the result built as for a child, the events standing in for
// its output.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/domain/config/config_enums.hpp"
#include "driver/domain/control/server_api.hpp"
#include "driver/domain/history/warning_sink.hpp"
#include "driver/domain/runner/child_turn_output.hpp"
#include "driver/domain/turn/run_result.hpp"
#include "driver/io/control/server_pool.hpp"

namespace bridlewick {

class LiveTurn;
struct HarnessDescriptor;

// The timers of a server turn; tests shorten them so none sleeps for its full length.
struct ServerTurnTimers {
  std::chrono::milliseconds readiness_cap{90000};
  std::chrono::milliseconds probe_pause{200};
  std::chrono::milliseconds probe_timeout{5000};
  std::chrono::milliseconds session_timeout{60000};
  std::chrono::milliseconds stream_timeout{2000};
  // The bound on stopping a turn the driver gave up on: the answer of a prompt still on its way,
  // the server's stop, and its word that the turn stopped.
  std::chrono::milliseconds stop_timeout{5000};
  std::uint64_t idle_timeout_secs = 60;
  PoolSettings pool;
};

// What the run passes besides the candidate: the pool directory (server_pool_dir() when
// absent), the timers, where warnings go, and the run's cancellation (the caller's stop flag or a
// signal), which every wait of the turn watches.
struct ServerTurnSettings {
  std::optional<std::filesystem::path> pool_dir;
  ServerTurnTimers timers;
  WarningSink warn = warn_to_stderr;
  std::function<bool()> stop_requested;
  // Test seam: told each time a prompt's exchange with the server has ended.
  std::function<void()> prompt_answered;
};

// The candidate as a server turn reads it.
struct ServerTurnCandidate {
  const HarnessDescriptor* descriptor = nullptr;
  std::string executable;
  std::optional<std::string> model;
  std::chrono::nanoseconds timeout{0};  // zero: none
  OutputFormat output_format = OutputFormat::Json;
  // Laid over the launch's own environment for a server this turn starts, and so part of the
  // server's key: the driver's stand-in is told it is to serve the harness it plays.
  std::vector<std::pair<std::string, std::string>> server_env;
  // A session of the server's own to continue (session routes only); none opens a new one.
  std::optional<std::string> continued_session;
};

// How following a turn ended.
struct ServerTurnOutcome {
  enum class Status { Completed, TimedOut, NotStarted, Failed, Cancelled };
  Status status = Status::Completed;
  std::string status_text;
  std::uint64_t duration_ms = 0;
  std::string event_log;
  std::string started_at;
  std::string finished_at;
  std::optional<std::string> final_text;
  std::optional<Usage> usage;  // the turn's steps' billed usage, summed, when any step said
  std::vector<std::string> usage_refused;  // figures its steps gave that can be no reading
  bool prompted = false;                   // the prompt went out
};

ServerTurnOutcome failed_server_outcome(std::string text);

// What came of asking the server to stop a turn the driver gave up on: whether the server said
// the turn stopped, and when it did not, why not, as a clause ("it refused (404): ...").
struct ServerStop {
  bool confirmed = false;
  std::string why_not = "it was not asked";
};

// The texts of a server turn the run's cancellation, or its deadline, ended.
std::string cancelled_server_turn_text(const ServerStop& stopped);
// The text of a server turn an interrupt without input stopped once the server took the stop.
std::string interrupted_server_turn_text(const ServerStop& stopped);
std::string timed_out_server_turn_text(std::string_view seconds, const ServerStop& stopped);

// The outcome as the record of a finished child.
ChildTurnOutput server_outcome_to_child_run(const ServerTurnOutcome& outcome);

// The model split at its first "/" into provider and id, both non-empty.
std::optional<std::pair<std::string, std::string>> split_provider_model(std::string_view model);

struct ReadinessResult {
  enum class Kind { Ready, Gone, TimedOut, Cancelled };
  Kind kind = Kind::Ready;
  std::string text;
};
ReadinessResult wait_server_ready(ServerApi api, const ServerAddress& address,
                                  std::chrono::milliseconds deadline,
                                  const std::function<bool()>& still_runs,
                                  const ServerTurnTimers& timers,
                                  const std::function<bool()>& stop_requested = {});

// Follows the session's events until its turn ends, fails, passes its deadline or is cancelled;
// a turn that did not end by itself is stopped on the server (the one stop that reaches the tools
// it ran for the turn), and the server's word that it stopped is waited for
// (`timers.stop_timeout`). `prompting` is told once, just before the prompt goes out: until then
// there is no turn on the server to interrupt. The live turn (when given) brings the redirections
// armed while the turn runs and says whether an interrupt without input stopped it: before the
// prompt it ends the turn as the run's stop does; after it, the server took the stop, and the
// turn ends `cancelled` by whatever the server says next, or by its silence, within
// `timers.stop_timeout`. The live turn is never waited on: every slice of the follower looks at
// the deadline and the run's stop.
ServerTurnOutcome follow_server_events(const ServerSession& session, std::string_view prompt,
                                       bool deny, std::chrono::nanoseconds turn_timeout,
                                       const ServerTurnTimers& timers, const WarningSink& warn,
                                       const std::function<bool()>& stop_requested = {},
                                       LiveTurn* live = nullptr,
                                       const std::function<void()>& prompting = {},
                                       const std::function<void()>& prompt_answered = {});

// The whole server turn; never fails as a call: a failure is the result's status and error.
RunResult run_server_turn(ServerApi api, LiveTurn& live_turn, const ServerTurnCandidate& candidate,
                          std::string_view prompt, const std::string& working_directory,
                          PermissionMode mode, const ServerTurnSettings& settings = {});

}  // namespace bridlewick
