// The live turn: opening a controlled turn by its mechanism, relaying the child's output
// through it, delivering interrupts and redirections, and closing it.
#include "driver/io/control/live_turn.hpp"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/proc/child_process.hpp"
#include "base/time/clock.hpp"
#include "base/time/rfc3339.hpp"
#include "driver/domain/control/stream_json_frames.hpp"

namespace bridlewick {

namespace {

using Kind = ControlIoError::Kind;

// Also the answer when stdin proves closed at the moment of writing, or when the turn closes
// before its input could be armed.
constexpr const char* kNoTurnInFlight = "the run is alive but no turn is in flight";
constexpr const char* kDialogueStarting =
    "the turn is starting: its harness is still opening its session and no prompt has gone out, "
    "so there is nothing yet to redirect; an interrupt without input stops the turn";
constexpr const char* kTurnStarting =
    "the turn is starting: its control server is still coming up and no prompt has gone out, so "
    "there is nothing yet to redirect; an interrupt without input stops the turn";

// Flavour 0 is OpenCode and any other value is Crush; open_turn_control stores 0 and 1 by the same
// rule.
ControlMechanism server_mechanism(int flavour) {
  return flavour == 0 ? ControlMechanism::OpencodeHttp : ControlMechanism::CrushHttp;
}

}  // namespace

// The seeded mechanism is what live_turn_mechanism reports until set_turn_mechanism replaces it.
LiveTurn::LiveTurn(ControlMechanism seeded, WarningSink warn)
    : warn_(std::move(warn)), mechanism_(seeded) {}

// Starts a turn's control afresh. The stop flag and its time are cleared together with the state
// change, so a stop taken by an earlier turn does not count against this one.
void LiveTurn::set_turn_mechanism(TurnState state, ControlMechanism mechanism) {
  {
    // Where both locks are held, state_mutex_ is taken before redirection_mutex_. Taking them the
    // other way round could deadlock against deliver, which stages under both.
    std::lock_guard lock(state_mutex_);
    state_ = std::move(state);
    std::lock_guard redirection_lock(redirection_mutex_);
    stopped_ = false;
    stop_sent_at_.reset();
  }
  std::lock_guard lock(mechanism_mutex_);
  mechanism_ = mechanism;
}

// Replacing the descriptor closes one still held, and writes from now on go to the new child.
void LiveTurn::attach_turn_stdin(base::UniqueFd fd) {
  std::lock_guard lock(stdin_mutex_);
  stdin_ = std::move(fd);
}

// Gives what must be written to the child first. A dialogue opens with its initialize call alone,
// since its prompt is already stored in the dialogue; a stream-json turn sends `prompt` at once;
// the other states get no frames.
std::vector<std::string> LiveTurn::opening_turn_frames(std::string_view prompt) {
  std::lock_guard lock(state_mutex_);
  if (auto* dialogue = std::get_if<JsonRpcDialogue>(&state_))
    return {jsonrpc_initialize(*dialogue)};
  if (std::holds_alternative<StreamJsonTurn>(state_)) {
    return {*build_user_message_frame(ControlMechanism::ClaudeControlRequest, prompt)};
  }
  return {};
}

// The lock is held for the whole write, so an interrupt's frame cannot mix with one from the
// output relay, and close_turn_stdin cannot close the descriptor halfway through.
ControlIoResult<void> LiveTurn::write_to_active_turn(std::string_view bytes) {
  std::lock_guard lock(stdin_mutex_);
  if (!stdin_)
    return std::unexpected(ControlIoError::of(Kind::NotConnected, "no active turn to write to"));
  // A child that already exited must not end an embedding host that keeps SIGPIPE's default.
  if (auto written = base::write_all_without_sigpipe(stdin_.get(), bytes); !written) {
    // A zero os_error means there is no errno to translate, so the error's text is carried over
    // instead.
    if (written.error().os_error != 0) {
      return std::unexpected(ControlIoError::from_errno(written.error().os_error));
    }
    return std::unexpected(ControlIoError::of(Kind::Other, written.error().text));
  }
  return {};
}

// Feeds one line of the child's output to the turn. True means control has nothing more to write
// and stdin can be closed; false means keep it open. A failed write also gives true, since the
// turn cannot be driven any further.
bool LiveTurn::advance_turn_control(std::string_view line) {
  std::unique_lock lock(state_mutex_);
  if (std::holds_alternative<NoTurn>(state_)) return true;
  if (auto* dialogue = std::get_if<JsonRpcDialogue>(&state_)) {
    DialogueStep step = drive_jsonrpc_dialogue(*dialogue, line);
    // The step already holds its frames, so the lock is released before writing: a child slow to
    // read its stdin then does not block those who need the turn state.
    lock.unlock();
    if (step.kind == DialogueStep::Kind::Finished) return true;
    if (step.kind == DialogueStep::Kind::Nothing) return false;
    for (const std::string& frame : step.frames) {
      if (auto written = write_to_active_turn(frame); !written) {
        warn_(fmt::format("bridlewick: warning: could not write a control frame: {}",
                          written.error().text));
        return true;
      }
    }
    return false;
  }
  if (std::holds_alternative<StreamJsonTurn>(state_)) {
    // Released here because take_armed_redirection(true) locks state_mutex_ itself.
    lock.unlock();
    if (!is_turn_result_line(ControlMechanism::ClaudeControlRequest, line)) return false;
    // Waits if an interrupt is still being sent. When nothing is armed it also sets the state to
    // NoTurn, so a later interrupt is refused and not staged for a finished turn.
    auto armed = take_armed_redirection(true);
    if (!armed) return true;
    if (auto written = write_to_active_turn(
            *build_user_message_frame(ControlMechanism::ClaudeControlRequest, *armed));
        !written) {
      warn_(
          fmt::format("bridlewick: warning: the turn was interrupted but its redirection could not "
                      "be delivered: {}",
                      written.error().text));
      return true;
    }
    // The redirection went out as a new user message on the same stdin, so the result line just
    // seen does not end the turn; the next one is judged anew.
    return false;
  }
  return false;
}

// May be called repeatedly. Afterwards write_to_active_turn answers NotConnected, which deliver
// reports as no turn in flight.
void LiveTurn::close_turn_stdin() {
  std::lock_guard lock(stdin_mutex_);
  stdin_.reset();
}

bool LiveTurn::holds_dialogue() const {
  std::lock_guard lock(state_mutex_);
  return std::holds_alternative<JsonRpcDialogue>(state_);
}

// From here on deliver posts interrupts to this session.
void LiveTurn::attach_server_turn(std::shared_ptr<const ServerSession> session, int flavour) {
  std::lock_guard lock(state_mutex_);
  state_ = ServerTurnState{std::move(session), flavour};
}

// Keeps the flavour from whichever server state was held, and falls back to 0 for a state without
// one. In the resulting state deliver refuses with NoActiveTurn.
void LiveTurn::detach_server_turn() {
  std::lock_guard lock(state_mutex_);
  int flavour = 0;
  if (const auto* server = std::get_if<ServerTurnState>(&state_)) flavour = server->flavour;
  if (const auto* ended = std::get_if<EndedServerTurn>(&state_)) flavour = ended->flavour;
  if (const auto* starting = std::get_if<StartingServerTurn>(&state_)) flavour = starting->flavour;
  state_ = EndedServerTurn{flavour};
}

// Closes control of the turn whatever its state. An undelivered redirection can sit in two places,
// the dialogue's own field or the shared slot, and both are emptied. The warning is given after
// the locks are released.
void LiveTurn::end_turn_control() {
  bool undelivered = false;
  {
    std::lock_guard lock(state_mutex_);
    if (const auto* dialogue = std::get_if<JsonRpcDialogue>(&state_)) {
      undelivered = dialogue->pending_redirection.has_value();
    }
    state_ = NoTurn{};
  }
  {
    std::lock_guard lock(redirection_mutex_);
    if (std::holds_alternative<Staged>(redirection_) || std::holds_alternative<Armed>(redirection_))
      undelivered = true;
    redirection_ = std::monostate{};
  }
  // The slot is empty now, so a thread waiting for an interrupt to settle must wake, or it would
  // wait on for a turn that is gone.
  redirection_settled_.notify_all();
  close_turn_stdin();
  if (undelivered) {
    warn_(
        "bridlewick: warning: the interrupted turn ended before its redirection could be "
        "delivered; "
        "the message was not carried to another candidate");
  }
}

ControlReply LiveTurn::deliver_interrupt(const std::optional<std::string>& input) {
  return deliver(input, true);
}

// Sends a stop without input and leaves it out of the control log. Only a stream-json turn is
// asked. The lock is dropped before deliver takes it again, so deliver checks the state once more
// and may still refuse.
bool LiveTurn::ask_turn_to_stop() {
  {
    std::lock_guard lock(state_mutex_);
    if (!std::holds_alternative<StreamJsonTurn>(state_)) return false;
  }
  return std::holds_alternative<InterruptServed>(deliver(std::nullopt, false));
}

// Works in three steps: under the state lock it picks the frame or server and stages the
// interrupt; without that lock it sends; then it arms the staged entry, or undoes it if sending
// failed. Staged entries hold back whoever wants to take a redirection, so each path after staging
// must settle the slot.
ControlReply LiveTurn::deliver(const std::optional<std::string>& input, bool logged) {
  const auto refuse = [this, logged](std::string error, RefusalReason reason) {
    return this->refuse(std::move(error), reason, logged);
  };
  const bool had_input = input.has_value();
  std::vector<std::string> frames;
  std::shared_ptr<const ServerSession> server;
  ControlMechanism mechanism = ControlMechanism::ClaudeControlRequest;
  bool dialogue_turn = false;
  bool replaced_redirection = false;
  bool prior_stop = false;  // a dialogue's stop before this interrupt, kept should it fail
  std::optional<std::string> delivered_before;  // the redirection a stop replaced, delivered
  {
    std::lock_guard lock(state_mutex_);
    // Runs under the state lock. An armed text is copied first so that a failed send can put it
    // back. Only a stop marks a replaced redirection for the warning; a new input replaces an
    // older one silently.
    auto stage = [&] {
      std::lock_guard redirection_lock(redirection_mutex_);
      if (const auto* armed = std::get_if<Armed>(&redirection_)) delivered_before = armed->text;
      replaced_redirection = !input && (std::holds_alternative<Staged>(redirection_) ||
                                        std::holds_alternative<Armed>(redirection_));
      redirection_ = input ? Redirection(Staged{*input}) : Redirection(StagedStop{});
      if (!input) stop_sent_at_ = std::chrono::steady_clock::now();
    };
    if (std::holds_alternative<StreamJsonTurn>(state_)) {
      std::uint64_t count;
      {
        // Each interrupt request takes the next number, so no two frames from this object carry
        // the same one.
        std::lock_guard counter_lock(counter_mutex_);
        count = ++counter_;
      }
      frames.push_back(
          *build_interrupt_request_frame(ControlMechanism::ClaudeControlRequest, count));
      // Staged before the frame is written: the harness may print its result line at once, and the
      // relay must then find an entry to wait for and not an empty slot that ends the turn.
      stage();
    } else if (auto* dialogue = std::get_if<JsonRpcDialogue>(&state_)) {
      prior_stop = dialogue->stopped;
      DialogueInterrupt asked = jsonrpc_interrupt(*dialogue, input);
      mechanism = dialogue->mechanism;
      replaced_redirection = asked.replaced_redirection;
      switch (asked.kind) {
        case DialogueInterrupt::Kind::NoTurn:
          return refuse(kNoTurnInFlight, RefusalReason::NoActiveTurn);
        case DialogueInterrupt::Kind::Starting:
          return refuse(kDialogueStarting, RefusalReason::TurnStarting);
        case DialogueInterrupt::Kind::Held:
          // The dialogue carries it out: the prompt never goes out, or the cancel goes out with
          // the turn's id.
          break;
        case DialogueInterrupt::Kind::Frame:
          frames.push_back(std::move(asked.frame));
          break;
      }
      dialogue_turn = true;
    } else if (const auto* running = std::get_if<ServerTurnState>(&state_)) {
      // The shared pointer is copied so that the session outlives the lock, even if
      // detach_server_turn runs during the post.
      server = running->session;
      mechanism = server_mechanism(running->flavour);
      stage();
    } else if (const auto* starting = std::get_if<StartingServerTurn>(&state_)) {
      // Nothing runs on the server yet: the stop is the driver's own, which the starting turn
      // watches in every wait, and there is no turn a redirection could follow.
      if (input) return refuse(kTurnStarting, RefusalReason::TurnStarting);
      {
        std::lock_guard redirection_lock(redirection_mutex_);
        stopped_ = true;
      }
      // Answered as served without sending anything; setting the flag is the whole delivery.
      ControlReply reply = InterruptServed{server_mechanism(starting->flavour), false};
      if (logged) record(reply, input);
      return reply;
    } else {
      return refuse(kNoTurnInFlight, RefusalReason::NoActiveTurn);
    }
  }
  // Posted without the state lock, as the request can take long. With no poster set, this becomes
  // a refusal like a failed post.
  if (server) {
    ControlIoResult<void> posted =
        post_interrupt_ ? post_interrupt_(*server)
                        : std::unexpected(ControlIoError::of(Kind::Other, "no HTTP client"));
    if (!posted) {
      // Puts back the armed text this interrupt displaced, if there was one, and wakes the
      // waiters.
      drop_staged_redirection(std::move(delivered_before));
      return refuse(fmt::format("could not deliver the interrupt to the control server: {}",
                                posted.error().text),
                    RefusalReason::NotRunning);
    }
  } else {
    // A Held dialogue interrupt has no frame, so the loop does nothing and the interrupt counts as
    // served.
    for (const std::string& frame : frames) {
      auto written = write_to_active_turn(frame);
      if (written) continue;
      // A dialogue keeps its redirection and stop flag in its own state, so both are undone there;
      // the other turns only need the slot restored.
      if (dialogue_turn) {
        clear_redirection();
        restore_dialogue_stop(prior_stop);
      } else {
        drop_staged_redirection(std::move(delivered_before));
      }
      // Stdin was closed between staging and writing, so the turn has ended and the reason is
      // NoActiveTurn, not NotRunning.
      if (written.error().kind == Kind::NotConnected)
        return refuse(kNoTurnInFlight, RefusalReason::NoActiveTurn);
      return refuse(
          fmt::format("could not deliver the interrupt to the harness: {}", written.error().text),
          RefusalReason::NotRunning);
    }
  }
  // A dialogue keeps its redirection itself; only the other turns stage one in the slot. A turn
  // closed while its interrupt was on its way never runs the input, so it was not delivered.
  if (!dialogue_turn && !arm_redirection() && had_input) {
    return refuse(kNoTurnInFlight, RefusalReason::NoActiveTurn);
  }
  if (dialogue_turn && !had_input) {
    // A dialogue's stop is timed only after its frame was written or held; the other turns are
    // timed when staged. dialogue_stop_due measures its grace from this moment.
    std::lock_guard lock(redirection_mutex_);
    stop_sent_at_ = std::chrono::steady_clock::now();
  }
  // A stop wins over a redirection not yet delivered: once the stop is the turn's, whoever sent
  // that one hears it is gone.
  if (replaced_redirection) {
    warn_(
        "bridlewick: warning: a stop came before the turn's redirection was delivered and "
        "replaced it; the redirection was not carried out");
  }
  ControlReply reply = InterruptServed{mechanism, had_input};
  if (logged) record(reply, input);
  return reply;
}

// Does nothing if the dialogue has ended in the meantime.
void LiveTurn::restore_dialogue_stop(bool stopped) {
  std::lock_guard lock(state_mutex_);
  if (auto* dialogue = std::get_if<JsonRpcDialogue>(&state_)) dialogue->stopped = stopped;
}

// The log entry for a refusal holds only the time and the reason word, so the input is not passed
// on.
ControlReply LiveTurn::refuse(std::string error, RefusalReason reason, bool logged) {
  ControlReply reply = InterruptRefused{std::move(error), reason};
  if (logged) record(reply, std::nullopt);
  return reply;
}

// Stamps the event before taking log_mutex_. It can run while state_mutex_ is held, so nothing
// under log_mutex_ may ask for the state lock.
void LiveTurn::record(const ControlReply& reply, const std::optional<std::string>& input) {
  const std::string at = base::format_rfc3339_secs(base::unix_secs_now());
  ControlEvent event;
  if (const auto* refused = std::get_if<InterruptRefused>(&reply)) {
    event = ControlRefused{at, std::string(refusal_reason_word(refused->reason))};
  } else {
    event = ControlServed{at, input.has_value(), input};
  }
  std::lock_guard lock(log_mutex_);
  log_.push_back(std::move(event));
}

// Blocks until no interrupt is on its way, then takes the armed text out, so it is handed over
// once. With `end_if_none` an empty slot also ends a stream-json or server turn.
std::optional<std::string> LiveTurn::take_armed_redirection(bool end_if_none) {
  // An interrupt is staged under the turn-state lock; holding it here while deciding the turn
  // is over keeps a new one from being staged for a turn that has just ended.
  std::unique_lock state_lock(state_mutex_, std::defer_lock);
  if (end_if_none) state_lock.lock();
  std::unique_lock lock(redirection_mutex_);
  // Waiting releases only the redirection lock; with `end_if_none` the state lock stays held.
  // arm_redirection and drop_staged_redirection, which settle the slot, must therefore never take
  // state_mutex_, or neither side could go on.
  redirection_settled_.wait(lock, [this] {
    return !std::holds_alternative<Staged>(redirection_) &&
           !std::holds_alternative<StagedStop>(redirection_);
  });
  if (auto* armed = std::get_if<Armed>(&redirection_)) {
    std::string text = std::move(armed->text);
    redirection_ = std::monostate{};
    return text;
  }
  // The state lock has been held since before the wait, so no interrupt can slip in between
  // finding the slot empty and ending the turn.
  if (end_if_none) {
    if (std::holds_alternative<StreamJsonTurn>(state_)) {
      state_ = NoTurn{};
    } else if (const auto* server = std::get_if<ServerTurnState>(&state_)) {
      state_ = EndedServerTurn{server->flavour};
    }
  }
  return std::nullopt;
}

// The same without waiting. An empty outer optional means an interrupt is still settling and the
// question must be asked again; a full outer with an empty inner means settled with nothing armed;
// a full inner is the text.
std::optional<std::optional<std::string>> LiveTurn::try_take_armed_redirection(bool end_if_none) {
  std::unique_lock state_lock(state_mutex_, std::defer_lock);
  if (end_if_none) state_lock.lock();
  std::lock_guard lock(redirection_mutex_);
  if (std::holds_alternative<Staged>(redirection_) ||
      std::holds_alternative<StagedStop>(redirection_)) {
    return std::nullopt;
  }
  if (auto* armed = std::get_if<Armed>(&redirection_)) {
    std::string text = std::move(armed->text);
    redirection_ = std::monostate{};
    // The inner type is spelled out so that the text fills both levels.
    return std::optional<std::string>(std::move(text));
  }
  if (end_if_none) {
    if (std::holds_alternative<StreamJsonTurn>(state_)) {
      state_ = NoTurn{};
    } else if (const auto* server = std::get_if<ServerTurnState>(&state_)) {
      state_ = EndedServerTurn{server->flavour};
    }
  }
  // A present outer value holding an empty inner one. Returning nullopt here would read as still
  // settling.
  return std::optional<std::string>();
}

// Called once the interrupt was sent. A staged text becomes armed and gives true; a staged stop
// becomes the turn's stop and gives false. If end_turn_control emptied the slot meanwhile, it also
// gives false, and deliver then refuses an interrupt that had input.
bool LiveTurn::arm_redirection() {
  bool armed = false;
  {
    std::lock_guard lock(redirection_mutex_);
    if (auto* staged = std::get_if<Staged>(&redirection_)) {
      redirection_ = Armed{std::move(staged->text)};
      armed = true;
      // A redirection lets the turn go on, so it overrides a stop taken earlier.
      stopped_ = false;
    } else {
      // The harness took the stop: the turn ends by it, whatever it says of its end.
      if (std::holds_alternative<StagedStop>(redirection_)) stopped_ = true;
      redirection_ = std::monostate{};
    }
  }
  redirection_settled_.notify_all();
  return armed;
}

// Answers whether the turn ended by a stop. It waits only for a staged stop, not for a staged
// text, and can block as long as the stop takes to send.
bool LiveTurn::stopped_by_interrupt() const {
  // A stop on its way settles first: what the turn saw meanwhile (its end, its stream closing)
  // may be the stop's doing.
  std::unique_lock lock(redirection_mutex_);
  redirection_settled_.wait(lock,
                            [this] { return !std::holds_alternative<StagedStop>(redirection_); });
  return stopped_;
}

// Never waits for a stop to settle, so one still on its way reads as false; stopped_by_interrupt
// waits for it.
bool LiveTurn::stop_taken() const {
  std::lock_guard lock(redirection_mutex_);
  return stopped_;
}

// True between staging and arming or dropping, the same span in which take_armed_redirection would
// block.
bool LiveTurn::interrupt_settling() const {
  std::lock_guard lock(redirection_mutex_);
  return std::holds_alternative<Staged>(redirection_) ||
         std::holds_alternative<StagedStop>(redirection_);
}

std::optional<std::chrono::steady_clock::time_point> LiveTurn::stop_sent_at() const {
  std::lock_guard lock(redirection_mutex_);
  return stop_sent_at_;
}

// Tells whether a stopped dialogue has used up its grace. With a stop timed at 10 s and a grace of
// 2 s, it turns true at 12 s. A finished dialogue is never due.
bool LiveTurn::dialogue_stop_due(std::chrono::milliseconds grace) const {
  std::lock_guard lock(state_mutex_);
  const auto* dialogue = std::get_if<JsonRpcDialogue>(&state_);
  if (dialogue == nullptr || !dialogue->stopped || dialogue->phase == DialoguePhase::Finished)
    return false;
  // Before the prompt there is nothing to tell the tool: the turn ends at once.
  if (!dialogue->prompted) return true;
  std::lock_guard redirection_lock(redirection_mutex_);
  // The time is still empty while the cancel is being written, since deliver sets it afterwards;
  // until then the stop is not due.
  return stop_sent_at_ && std::chrono::steady_clock::now() - *stop_sent_at_ >= grace;
}

// Undoes a staging whose send failed. Without a previous text the slot becomes empty, which
// settles it just as well.
void LiveTurn::drop_staged_redirection(std::optional<std::string> previous) {
  {
    std::lock_guard lock(redirection_mutex_);
    redirection_ = previous ? Redirection(Armed{std::move(*previous)}) : Redirection();
  }
  redirection_settled_.notify_all();
}

// Empties both the dialogue's own redirection and the shared slot. The two locks are taken one
// after the other, never together.
void LiveTurn::clear_redirection() {
  {
    std::lock_guard lock(state_mutex_);
    if (auto* dialogue = std::get_if<JsonRpcDialogue>(&state_))
      dialogue->pending_redirection.reset();
  }
  {
    std::lock_guard lock(redirection_mutex_);
    redirection_ = std::monostate{};
  }
  redirection_settled_.notify_all();
}

std::optional<std::string> LiveTurn::dialogue_session_id() const {
  std::lock_guard lock(state_mutex_);
  if (const auto* d = std::get_if<JsonRpcDialogue>(&state_)) return d->session_id;
  return std::nullopt;
}

std::optional<std::string> LiveTurn::dialogue_model() const {
  std::lock_guard lock(state_mutex_);
  if (const auto* d = std::get_if<JsonRpcDialogue>(&state_)) return d->reported_model;
  return std::nullopt;
}

// Pairs the text with the word for its source. Empty both when no dialogue is held and when the
// dialogue has no text.
std::optional<std::pair<std::string, std::string>> LiveTurn::dialogue_final_text() const {
  std::lock_guard lock(state_mutex_);
  const auto* d = std::get_if<JsonRpcDialogue>(&state_);
  if (d == nullptr) return std::nullopt;
  auto text = dialogue_text(*d);
  if (!text) return std::nullopt;
  return std::make_pair(std::move(*text), std::string(dialogue_text_source(d->mechanism)));
}

// Empty unless the dialogue noted a mismatch; both values are copied out under the lock.
std::optional<LiveTurn::ModelMismatch> LiveTurn::dialogue_model_mismatch() const {
  std::lock_guard lock(state_mutex_);
  const auto* d = std::get_if<JsonRpcDialogue>(&state_);
  if (d == nullptr || !d->model_mismatch) return std::nullopt;
  return ModelMismatch{d->model_mismatch->first, d->model_mismatch->second,
                       std::string(dialogue_text_source(d->mechanism))};
}

// Copies all fields under one lock, so they describe the same moment. It must be read before
// end_turn_control, which discards the dialogue; the other dialogue getters have the same limit.
std::optional<LiveTurn::DialogueOutcome> LiveTurn::dialogue_outcome() const {
  std::lock_guard lock(state_mutex_);
  const auto* d = std::get_if<JsonRpcDialogue>(&state_);
  if (d == nullptr) return std::nullopt;
  return DialogueOutcome{d->turn_status,
                         d->failure,
                         d->failure_kind,
                         d->usage,
                         std::string(dialogue_text_source(d->mechanism)),
                         std::string(dialogue_usage_source(d->mechanism)),
                         d->thread_total,
                         d->usage_refused,
                         d->stopped,
                         d->prompted};
}

// Has its own mutex, so asking does not wait for a thread that holds the turn state, such as a
// blocked take_armed_redirection.
ControlMechanism LiveTurn::live_turn_mechanism() const {
  std::lock_guard lock(mechanism_mutex_);
  return mechanism_;
}

std::vector<ControlEvent> LiveTurn::control_log_snapshot() const {
  std::lock_guard lock(log_mutex_);
  return log_;
}

// Neither this write nor the read in deliver takes a lock, so the poster must be set before
// another thread can send an interrupt.
void LiveTurn::set_server_interrupt_poster(ServerInterruptPoster poster) {
  post_interrupt_ = std::move(poster);
}

// Builds the first state for the mechanism and installs it. Nothing is written here;
// opening_turn_frames then gives the first bytes for the child.
void open_turn_control(const ControlContext& context, ControlMechanism mechanism,
                       std::span<const ModeSupport> modes, std::string_view harness_id,
                       const std::optional<std::string>& model, std::string_view prompt) {
  TurnState state;
  if (mechanism == ControlMechanism::CodexAppServer || mechanism == ControlMechanism::AcpCancel) {
    JsonRpcDialogue dialogue;
    dialogue.prompt = std::string(prompt);
    dialogue.working_directory = context.working_directory;
    dialogue.model = model;
    // A resume token is used only for a Codex dialogue and only when it came from this same
    // harness; otherwise resume_thread stays unset.
    if (mechanism == ControlMechanism::CodexAppServer && context.resume &&
        context.resume->harness_id == harness_id) {
      dialogue.resume_thread = context.resume->token;
    }
    const ModeSupport* entry = nullptr;
    // There is no break, so the last entry for the mode wins if it is listed twice.
    for (const ModeSupport& mode : modes) {
      if (mode.mode == context.permission_mode) entry = &mode;
    }
    // A mode without an entry denies approvals unless it is Auto or Bypass.
    dialogue.deny_approvals = entry != nullptr
                                  ? entry->deny_approvals
                                  : !(context.permission_mode == PermissionMode::Auto ||
                                      context.permission_mode == PermissionMode::Bypass);
    dialogue.permission_mode = context.permission_mode;
    dialogue.mechanism = mechanism;
    state = std::move(dialogue);
  } else if (mechanism == ControlMechanism::OpencodeHttp ||
             mechanism == ControlMechanism::CrushHttp) {
    // A server turn begins as ended, so interrupts are refused until the state moves on;
    // attach_server_turn makes it a running one.
    state = EndedServerTurn{mechanism == ControlMechanism::OpencodeHttp ? 0 : 1};
  } else {
    state = StreamJsonTurn{};
  }
  context.live_turn->set_turn_mechanism(std::move(state), mechanism);
}

// Closes stdin once control is done with the turn. Only a finished dialogue is reported as true
// and sets `dialogue_finished`; for a stream-json turn the result stays false although its stdin
// was closed.
bool relay_turn_output_line(LiveTurn* control, bool& dialogue_finished, std::string_view line) {
  if (control == nullptr) return false;
  if (!control->advance_turn_control(line)) return false;
  control->close_turn_stdin();
  if (control->holds_dialogue()) {
    dialogue_finished = true;
    return true;
  }
  return false;
}

}  // namespace bridlewick
