#pragma once

// The state of a controlled run's one live turn, shared between the turn runner (which opens
// it, feeds it the child's output and closes it) and the control socket's listener (which
// delivers interrupts to it). Each field group has its own lock; when two are held together
// the turn-state lock comes first, and no lock but the stdin lock is held while a frame is
// written to the child, none while an HTTP interrupt is sent.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/fs/unique_fd.hpp"
#include "driver/domain/config/config_enums.hpp"
#include "driver/domain/control/control_io_error.hpp"
#include "driver/domain/control/control_wire.hpp"
#include "driver/domain/control/jsonrpc_dialogue.hpp"
#include "driver/domain/control/server_api.hpp"
#include "driver/domain/harness/harness_descriptor.hpp"
#include "driver/domain/history/warning_sink.hpp"
#include "driver/domain/runner/run_report.hpp"

namespace bridlewick {

// Nothing open; a server turn no longer attached; a server turn starting (its server coming up,
// its session opening, its stream readying) with no prompt out yet; a stream-json turn; a
// dialogue; a running server turn with its session. `flavour` 0 is opencode-http, 1 crush-http.
struct NoTurn {};
struct EndedServerTurn {
  int flavour = 0;
};
struct StartingServerTurn {
  int flavour = 0;
};
struct StreamJsonTurn {};
struct ServerTurnState {
  std::shared_ptr<const ServerSession> session;
  int flavour = 0;
};
using TurnState = std::variant<NoTurn, EndedServerTurn, StartingServerTurn, StreamJsonTurn,
                               JsonRpcDialogue, ServerTurnState>;

// The harness session a named session resumes (codex app-server threads only).
struct ControlResume {
  std::string harness_id;
  std::string token;
};

class LiveTurn;

// What the run lends every controlled turn: the working directory, the requested mode, the
// live turn and the named session's resume record.
struct ControlContext {
  std::string working_directory;
  PermissionMode permission_mode = PermissionMode::Default;
  std::shared_ptr<LiveTurn> live_turn;
  std::optional<ControlResume> resume;
};

// Sends an HTTP interrupt to a server turn; replaceable so tests can stand in for the server.
using ServerInterruptPoster = std::function<ControlIoResult<void>(const ServerSession&)>;

class LiveTurn {
 public:
  explicit LiveTurn(ControlMechanism seeded, WarningSink warn = warn_to_stderr);

  // Replaces the turn state (dropping an older dialogue or server handle) and records the
  // mechanism: a new turn, which no stop has reached yet.
  void set_turn_mechanism(TurnState state, ControlMechanism mechanism);
  // Keeps the child's standard input, closing one kept before.
  void attach_turn_stdin(base::UniqueFd fd);
  std::vector<std::string> opening_turn_frames(std::string_view prompt);
  // Writes whole under the stdin lock; without a descriptor, NotConnected
  // "no active turn to write to".
  ControlIoResult<void> write_to_active_turn(std::string_view bytes);
  // Moves the turn on by one output line; true when the turn is finished.
  bool advance_turn_control(std::string_view line);
  void close_turn_stdin();
  bool holds_dialogue() const;

  void attach_server_turn(std::shared_ptr<const ServerSession> session, int flavour);
  void detach_server_turn();
  // Closes the turn, warning once when a redirection was never delivered.
  void end_turn_control();

  // Serves one interrupt request; records it in the control log.
  ControlReply deliver_interrupt(const std::optional<std::string>& input);
  // The run's own stop, carried to a stream-json turn as its tool's interrupt request, so that
  // the tool ends its turn with what it said and spent rather than being ended mid-answer; a stop
  // the turn takes as an interrupt without input, replacing a redirection not yet delivered, but
  // kept out of the control log, which holds what was asked on the control socket. False, with
  // nothing sent, for any other turn or when the request could not be written.
  bool ask_turn_to_stop();

  // The redirection an interrupt armed, once any interrupt being delivered has settled: a turn
  // end seen while the interrupt is still on its way is the interrupted part's end, and the
  // redirection must run after it. With `end_if_none`, a turn that has none to run is closed in
  // the same step, so an interrupt arriving after it is refused instead of answered `delivered`
  // for a turn that will never run it.
  std::optional<std::string> take_armed_redirection(bool end_if_none = false);
  // The same without waiting: none while an interrupt is still on its way (nothing is taken or
  // closed then), else what take_armed_redirection answers. A follower that must notice its
  // deadline and the run's stop whatever is on its way asks this.
  std::optional<std::optional<std::string>> try_take_armed_redirection(bool end_if_none = false);
  // Arms the staged redirection; false when there was none staged (none given, or the turn was
  // closed meanwhile). A staged stop settles as the turn's stop.
  bool arm_redirection();
  // Whether the turn's last interrupt that was delivered was a stop (no input), taken by the
  // harness or, for a turn still starting, by the driver: the turn is to end `cancelled`. A
  // dialogue says its own ending, so this is never set for one. A stop still on its way is waited
  // for.
  bool stopped_by_interrupt() const;
  // The same without waiting: whether a stop was taken so far; one still on its way is not.
  bool stop_taken() const;
  // Whether an interrupt (a redirection or a stop) is still on its way to the harness.
  bool interrupt_settling() const;
  // When the latest stop was sent to the harness, if one was: a prompt the harness had not
  // answered by then may have reached it after the stop.
  std::optional<std::chrono::steady_clock::time_point> stop_sent_at() const;
  // Whether a dialogue's stop is the driver's to carry out by ending the tool: no prompt went out
  // yet (there is nothing to tell the tool), or the stop was taken `grace` ago and the turn has
  // not ended (an app server that never named the turn to interrupt, or did not end it).
  bool dialogue_stop_due(std::chrono::milliseconds grace) const;
  void clear_redirection();

  std::optional<std::string> dialogue_session_id() const;
  std::optional<std::string> dialogue_model() const;
  // The text and its source ("jsonrpc:codex-app-server" or "jsonrpc:acp-session-update").
  std::optional<std::pair<std::string, std::string>> dialogue_final_text() const;
  // Requested and reported model, and the source.
  struct ModelMismatch {
    std::string requested;
    std::string reported;
    std::string source;
  };
  std::optional<ModelMismatch> dialogue_model_mismatch() const;
  // How the dialogue's last turn ended and what its turns were billed (see JsonRpcDialogue), with
  // the sources its ending and its usage are reported under.
  struct DialogueOutcome {
    std::optional<std::string> turn_status;
    std::optional<std::string> failure;
    std::optional<FailureKind> failure_kind;
    std::optional<Usage> usage;
    std::string source;
    std::string usage_source;
    std::optional<Usage> thread_total;
    std::vector<std::string> usage_refused;
    // Our stop was taken (see JsonRpcDialogue), and whether the prompt had gone out by then.
    bool stopped = false;
    bool prompted = false;
  };
  std::optional<DialogueOutcome> dialogue_outcome() const;

  ControlMechanism live_turn_mechanism() const;
  std::vector<ControlEvent> control_log_snapshot() const;

  // Test seam: the HTTP interrupt of server turns.
  void set_server_interrupt_poster(ServerInterruptPoster poster);

 private:
  struct Staged {
    std::string text;
  };
  struct Armed {
    std::string text;
  };
  // A stop on its way to the harness: a turn end seen meanwhile waits for it, so that the end
  // of the part it stopped is never taken for a finished turn.
  struct StagedStop {};
  using Redirection = std::variant<std::monostate, Staged, Armed, StagedStop>;

  // An interrupt as deliver_interrupt serves it; `logged` says whether it and its reply go in the
  // control log.
  ControlReply deliver(const std::optional<std::string>& input, bool logged);
  // Logs a reply for the run's report; a served redirection keeps its text, so whoever reads the
  // report can tell what the turn was redirected to.
  void record(const ControlReply& reply, const std::optional<std::string>& input);
  ControlReply refuse(std::string error, RefusalReason reason, bool logged = true);
  // Drops a staged redirection whose interrupt could not be delivered, putting back the one it
  // replaced when that one was delivered already (`previous`); takes no turn-state lock, as a turn
  // end may hold that one while it waits for the delivery to settle.
  void drop_staged_redirection(std::optional<std::string> previous = std::nullopt);
  // Puts back a dialogue's stop as it was before an interrupt that could not be delivered.
  void restore_dialogue_stop(bool stopped);

  WarningSink warn_;
  mutable std::mutex state_mutex_;
  TurnState state_;
  mutable std::mutex log_mutex_;
  std::vector<ControlEvent> log_;
  std::mutex counter_mutex_;
  std::uint64_t counter_ = 0;
  mutable std::mutex mechanism_mutex_;
  ControlMechanism mechanism_;
  mutable std::mutex redirection_mutex_;
  mutable std::condition_variable redirection_settled_;
  Redirection redirection_;
  bool stopped_ = false;  // under redirection_mutex_
  std::optional<std::chrono::steady_clock::time_point> stop_sent_at_;  // likewise
  std::mutex stdin_mutex_;
  base::UniqueFd stdin_;
  ServerInterruptPoster post_interrupt_;
};

// Prepares the live turn for one controlled candidate (see ControlContext): a dialogue for the
// JSON-RPC mechanisms, a stream-json turn, or an ended server turn a server turn attaches to.
void open_turn_control(const ControlContext& context, ControlMechanism mechanism,
                       std::span<const ModeSupport> modes, std::string_view harness_id,
                       const std::optional<std::string>& model, std::string_view prompt);

// The controlled turn's line handler: true when a dialogue has finished (the child's stdin
// is closed first). Without control, false.
bool relay_turn_output_line(LiveTurn* control, bool& dialogue_finished, std::string_view line);

}  // namespace bridlewick
