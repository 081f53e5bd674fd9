// Server-backed turns: the lease, readiness, session, prompt threads and the event follower.
// Prompt threads share ownership of everything they touch, so one left running after the
// turn deadline never uses freed state, and they keep nothing of the answers they get.
#include "driver/io/control/server_turn.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/error/try.hpp"
#include "base/fs/dir_create.hpp"
#include "base/fs/fd_io.hpp"
#include "base/text/utf8.hpp"
#include "base/time/clock.hpp"
#include "base/time/rfc3339.hpp"
#include "driver/domain/control/http_framing.hpp"
#include "driver/domain/control/pool_records.hpp"
#include "driver/domain/harness/harness_descriptor.hpp"
#include "driver/domain/runner/turn_result.hpp"
#include "driver/domain/turn/stopped_turn.hpp"
#include "driver/io/control/http_client.hpp"
#include "driver/io/control/live_turn.hpp"
#include "driver/io/control/server_exchanges.hpp"

namespace bridlewick {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string trimmed_text(std::string_view text) {
  return std::string(base::trim_white_space(text));
}

// Exchanges a request whose failure the turn only warns about: `failed` takes the error's text,
// `refused` the status and the trimmed body of an answer outside 2xx.
void exchange_or_warn(const ServerEndpoint& endpoint, const HttpRequest& request,
                      const WarningSink& warn, std::string_view failed, std::string_view refused) {
  auto response = http_exchange(endpoint, request);
  if (!response) {
    warn(fmt::format(fmt::runtime(failed), response.error().text));
  } else if (response->status < 200 || response->status > 299) {
    warn(fmt::format(fmt::runtime(refused), response->status, trimmed_text(response->body)));
  }
}

// What the follower and its prompt threads share; held by shared ownership.
struct FollowShared {
  ServerSession session;
  std::atomic<std::uint64_t> generation{0};
  // Prompts go out one after the other in the order the turn took them, so a redirection never
  // reaches the server before the prompt it follows: the generation whose post may go next.
  std::mutex order_mutex;
  std::condition_variable order_changed;
  std::uint64_t next_to_post = 0;
  // When the last prompt posted so far had its answer: one answered after a stop was sent may
  // have reached the server after the stop, and run unstopped.
  std::optional<std::chrono::steady_clock::time_point> answered_at;
  std::function<void()> answered;
  std::atomic<bool> prompt_failed{false};
  std::atomic<std::uint64_t> refused_prompts{0};  // posts that failed: never admitted
  std::mutex error_mutex;
  std::optional<std::pair<std::uint64_t, std::string>> prompt_error;
};

void post_prompt_thread(std::shared_ptr<FollowShared> shared, std::string prompt,
                        std::uint64_t generation) {
  {
    std::unique_lock lock(shared->order_mutex);
    shared->order_changed.wait(lock, [&] { return shared->next_to_post == generation; });
  }
  auto response =
      http_exchange(shared->session.endpoint, prompt_request(shared->session.handle, prompt));
  {
    std::lock_guard lock(shared->order_mutex);
    shared->next_to_post = generation + 1;
    shared->answered_at = std::chrono::steady_clock::now();
  }
  shared->order_changed.notify_all();
  if (shared->answered) shared->answered();
  std::optional<std::string> failure;
  if (!response) {
    failure = fmt::format("could not submit the prompt: {}", response.error().text);
  } else if (response->status < 200 || response->status > 299) {
    failure = fmt::format("the control server refused the prompt ({}): {}", response->status,
                          trimmed_text(response->body));
  }
  if (!failure) return;
  ++shared->refused_prompts;
  {
    std::lock_guard lock(shared->error_mutex);
    shared->prompt_error = std::make_pair(generation, std::move(*failure));
  }
  shared->prompt_failed = true;
}

// How long one look at the event stream may block: the follower notices the run's cancellation,
// the deadline, an armed redirection or a failed prompt within it.
constexpr std::chrono::milliseconds kFollowSlice{50};
// How long the prompt waits for the session routes' stream to say it is live.
constexpr std::chrono::seconds kSubscribeGrace{10};
// How long the server is given to read the turn's folder before the turn goes on without it.
constexpr std::chrono::seconds kLocationGrace{10};
// How often the server is asked whether a turn it was told to stop still runs.
constexpr std::chrono::milliseconds kStopPollPause{50};
// The least time the request that stops a turn is given, however long the prompt's answer took.
constexpr std::chrono::milliseconds kStopRequestFloor{1000};
// The least time one question of whether the turn still runs is given, the last one too.
constexpr std::chrono::milliseconds kStopPollFloor{200};

bool stop_asked(const std::function<bool()>& stop_requested) {
  return stop_requested && stop_requested();
}

// What is left of a stop's bound for one more exchange, however little: an exchange is never
// given less than kStopPollFloor, so that its answer can come at all.
std::chrono::milliseconds left_until(Clock::time_point deadline) {
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                  kStopPollFloor);
}

// The session with each of its exchanges bounded by `bound` as well.
ServerSession within(const ServerSession& session, std::chrono::nanoseconds bound) {
  ServerSession bounded = session;
  bounded.endpoint.timeout = std::min(bounded.endpoint.timeout, bound);
  return bounded;
}

std::string whole_seconds(std::chrono::nanoseconds duration) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

ControlIoResult<std::uint16_t> free_loopback_port() {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    return std::unexpected(ControlIoError::of(
        ControlIoError::Kind::Other, "could not find a free port for the control server: " +
                                         ControlIoError::from_errno(errno).text));
  }
  socklen_t length = sizeof sin;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sin), &length) != 0) {
    return std::unexpected(ControlIoError::of(ControlIoError::Kind::Other,
                                              "could not read the chosen control-server port: " +
                                                  ControlIoError::from_errno(errno).text));
  }
  const std::uint16_t port = ntohs(sin.sin_port);
  if (port == 0) {
    return std::unexpected(ControlIoError::of(
        ControlIoError::Kind::Other, "the OS offered no usable port: 0 is not a dialable port"));
  }
  return port;
}

}  // namespace

std::string cancelled_server_turn_text(const ServerStop& stopped) {
  if (stopped.confirmed) {
    return "the turn was cancelled: bridlewick asked the control server to stop it, and the server "
           "stopped it before it finished. Suggestion: re-run when the work should complete";
  }
  return fmt::format(
      "the turn was cancelled: bridlewick stopped following it and asked the control server to "
      "stop it, but {}; the turn may still be running there. Suggestion: re-run when the work "
      "should complete",
      stopped.why_not);
}

std::string interrupted_server_turn_text(const ServerStop& stopped) {
  if (stopped.confirmed) {
    return "the turn was stopped on an interrupt: the control server took the stop and the turn "
           "ended before it finished";
  }
  return fmt::format(
      "the turn was stopped on an interrupt: the control server took the stop, but {}; the turn "
      "may still be running there",
      stopped.why_not);
}

std::string timed_out_server_turn_text(std::string_view seconds, const ServerStop& stopped) {
  if (stopped.confirmed) {
    return fmt::format(
        "the harness turn exceeded its {}s deadline and was terminated by bridlewick", seconds);
  }
  return fmt::format(
      "the harness turn exceeded its {}s deadline; bridlewick asked the control server to stop "
      "it, but {}, so it may still be running there",
      seconds, stopped.why_not);
}

ServerTurnOutcome failed_server_outcome(std::string text) {
  const std::string now = base::format_rfc3339_millis(base::unix_millis_now());
  return ServerTurnOutcome{
      ServerTurnOutcome::Status::NotStarted, std::move(text), 0, "", now, now, std::nullopt};
}

ChildTurnOutput server_outcome_to_child_run(const ServerTurnOutcome& outcome) {
  ChildTurnOutput output;
  switch (outcome.status) {
    case ServerTurnOutcome::Status::Completed:
      output.status = TurnStatus::Ok;
      break;
    case ServerTurnOutcome::Status::Failed:
      output.status = TurnStatus::Nonzero;
      break;
    case ServerTurnOutcome::Status::TimedOut:
      output.status = TurnStatus::Timeout;
      break;
    case ServerTurnOutcome::Status::NotStarted:
      output.status = TurnStatus::SpawnError;
      break;
    case ServerTurnOutcome::Status::Cancelled:
      output.status = TurnStatus::Cancelled;
      break;
  }
  if (!outcome.status_text.empty()) output.error = outcome.status_text;
  output.duration_ms = outcome.duration_ms;
  output.stdout_text = outcome.event_log;
  output.protocol_stdout = true;
  output.started_at = outcome.started_at;
  output.finished_at = outcome.finished_at;
  return output;
}

std::optional<std::pair<std::string, std::string>> split_provider_model(std::string_view model) {
  const std::size_t slash = model.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == model.size())
    return std::nullopt;
  return std::make_pair(std::string(model.substr(0, slash)), std::string(model.substr(slash + 1)));
}

ReadinessResult wait_server_ready(ServerApi api, const ServerAddress& address,
                                  std::chrono::milliseconds deadline_in,
                                  const std::function<bool()>& still_runs,
                                  const ServerTurnTimers& timers,
                                  const std::function<bool()>& stop_requested) {
  const ServerEndpoint endpoint{address, timers.probe_timeout};
  std::string last = "it never accepted a connection";
  const auto deadline = Clock::now() + deadline_in;
  while (true) {
    if (stop_asked(stop_requested)) return {ReadinessResult::Kind::Cancelled, {}};
    if (!still_runs())
      return {ReadinessResult::Kind::Gone, "the control server exited before it answered: " + last};
    auto response = http_exchange(endpoint, health_request(api));
    if (response) {
      if (still_runs()) return {ReadinessResult::Kind::Ready, {}};
      return {
          ReadinessResult::Kind::Gone,
          "the control server exited before it answered: something else answered at its address"};
    }
    last = response.error().text;
    if (Clock::now() >= deadline) {
      return {ReadinessResult::Kind::TimedOut,
              fmt::format("the control server did not answer within {}s: {}",
                          whole_seconds(deadline_in), last)};
    }
    std::this_thread::sleep_for(timers.probe_pause);
  }
}

namespace {

// Connects to the control server and asks for its event stream; the answer's head is read by
// the follower with the events after it.
ControlIoResult<base::UniqueFd> subscribe_to_events(const ServerSession& session,
                                                    const ServerTurnTimers& timers) {
  auto fd = BASE_TRY(connect_control_server(session.endpoint.address, timers.stream_timeout));
  BASE_TRY_VOID(
      write_http_request(fd.get(), session.endpoint.address, events_request(session.handle)));
  return fd;
}

// Why the follower stopped reading the event stream.
enum class FollowEnd {
  Completed,
  TurnFailed,
  TimedOut,
  Cancelled,
  // An interrupt without input was delivered, and the server took it.
  Stopped,
  Closed,
  StreamError,
  PromptFailed
};

// One turn's follower: posts the prompt and the redirections armed while it runs, answers the
// session's permission requests and gathers the events and the text until the turn ends.
struct EventFollower {
  const ServerSession& session;
  bool deny = false;
  ServerApi api = ServerApi::Session;
  // The turn's live control, asked without ever waiting on it: an interrupt still on its way
  // leaves the follower watching its deadline and the run's stop meanwhile.
  LiveTurn* live = nullptr;
  const WarningSink& warn;
  std::shared_ptr<FollowShared> shared = std::make_shared<FollowShared>();
  std::vector<std::thread> prompt_threads;
  EventStreamReader reader;
  std::vector<std::string> event_log;
  ServerTurnText text;
  std::string stream_error;
  std::string turn_failure;
  bool admitted = false;
  bool stepped = false;  // a step began since the current prompt was admitted
  // The server admits a session's prompts in the order they were posted: the latest prompt is
  // admitted once as many admissions came as prompts went out, so an interrupted prompt's late
  // admission is never taken for its redirection's.
  std::uint64_t admissions = 0;
  std::optional<Usage> usage;  // what the session's steps were billed, summed
  std::vector<std::string> usage_refused;
  // Whether the end of the turn an interrupt without input stopped was seen already.
  bool stop_end_seen = false;
  // An end seen while an interrupt was still on its way: what it is (the interrupted part's
  // end, the stopped turn's, the turn's own) is told once the interrupt settles.
  struct DeferredEnd {
    bool closed = false;  // the stream's end (`closed_as`), else the turn's (`failure`)
    FollowEnd closed_as = FollowEnd::Closed;
    std::optional<std::string> failure;
  };
  std::optional<DeferredEnd> deferred;
  // Whether a prompt was still on its way when the stop was seen: the server may have taken the
  // stop before it, and the prompt then runs unstopped.
  bool prompt_pending_at_stop = false;

  void post_prompt(std::string prompt, std::uint64_t generation) {
    prompt_threads.emplace_back(post_prompt_thread, shared, std::move(prompt), generation);
  }

  enum class Look { None, Posted, Unsettled };

  // Posts the redirection armed since the last look, if any, as the turn's next prompt; at the
  // turn's end, one without a redirection is closed to further interrupts. While an interrupt is
  // still on its way nothing is taken (Unsettled).
  Look post_armed_redirection(bool turn_ended = false) {
    if (live == nullptr) return Look::None;
    std::optional<std::optional<std::string>> armed = live->try_take_armed_redirection(turn_ended);
    if (!armed) return Look::Unsettled;
    if (!*armed) return Look::None;
    const std::uint64_t generation = ++shared->generation;
    shared->prompt_failed = false;
    post_prompt(std::move(**armed), generation);
    return Look::Posted;
  }

  bool stop_taken() const { return live != nullptr && live->stop_taken(); }
  bool interrupt_settling() const { return live != nullptr && live->interrupt_settling(); }

  // Reads the session routes' stream until the server says it is live, so the prompt's admission
  // cannot pass before the subscription: opencode attaches a subscriber a moment after answering
  // it, and a prompt posted at once ran its turn unseen (its admission never came, and the turn
  // waited out its deadline). A server that never says so is given kSubscribeGrace.
  std::optional<FollowEnd> await_subscription(int fd, std::optional<Clock::time_point> deadline,
                                              const std::function<bool()>& stop_requested) {
    if (api != ServerApi::Session) return std::nullopt;
    const auto grace = Clock::now() + kSubscribeGrace;
    char buffer[kHttpReadBlock];
    while (true) {
      while (!reader.queue.empty()) {
        std::string payload = std::move(reader.queue.front());
        reader.queue.pop_front();
        const bool live = std::holds_alternative<SubscribedEvent>(parse_server_event(payload, api));
        event_log.push_back(std::move(payload));
        if (live) return std::nullopt;
      }
      if (stop_asked(stop_requested)) return FollowEnd::Cancelled;
      if (deadline && Clock::now() >= *deadline) return FollowEnd::TimedOut;
      if (Clock::now() >= grace) return std::nullopt;
      if (stream_readable(fd, std::min(deadline.value_or(grace), grace))) {
        if (auto end = read_stream(fd, buffer)) return end;
      }
    }
  }

  // Reads events until the turn ends, the stream breaks, the deadline passes or the run is
  // cancelled. Every slice looks at the run's stop and the deadline, whatever is on its way.
  FollowEnd follow(int fd, std::optional<Clock::time_point> deadline,
                   const std::function<bool()>& stop_requested) {
    char buffer[kHttpReadBlock];
    while (true) {
      // A redirection posted while the interrupted turn is still ending must not have that end
      // taken for its own: the redirected prompt is waited for again.
      if (api == ServerApi::Session && post_armed_redirection() == Look::Posted) admitted = false;
      if (shared->prompt_failed) {
        // A failed prompt ends the turn unless an interrupt brings the prompt that replaces it.
        const Look look = post_armed_redirection();
        if (look == Look::None) return FollowEnd::PromptFailed;
        if (look == Look::Posted) admitted = false;
      }
      if (stop_taken()) {
        // An end the server sent while the stop was on its way is the stopped turn's: the server
        // may end the run before it answers the stop, and no other end follows.
        if (deferred) {
          if (auto end = settle_deferred()) return *end;
          continue;
        }
        const Look look = post_armed_redirection(true);
        if (look == Look::None) return stopped_end();
        if (look == Look::Posted) admitted = false;
      }
      if (stop_asked(stop_requested)) return FollowEnd::Cancelled;
      if (deadline && Clock::now() >= *deadline) return FollowEnd::TimedOut;
      if (deferred) {
        if (interrupt_settling()) {
          pause_slice(deadline);
          continue;
        }
        if (auto end = settle_deferred()) return *end;
        continue;
      }
      std::optional<FollowEnd> end;
      if (!reader.queue.empty()) {
        end = take_event();
      } else if (stream_readable(fd, deadline)) {
        end = read_stream(fd, buffer);
        // A server may end the stream of a turn it was told to stop.
        if (end == FollowEnd::Closed || end == FollowEnd::StreamError) {
          if (interrupt_settling()) {
            deferred = DeferredEnd{true, *end, std::nullopt};
            continue;
          }
          if (stop_taken()) return stopped_end();
        }
      }
      if (end) return *end;
    }
  }

  // One slice without reading, cut at the deadline.
  static void pause_slice(std::optional<Clock::time_point> deadline) {
    auto until = Clock::now() + kFollowSlice;
    if (deadline) until = std::min(until, *deadline);
    std::this_thread::sleep_until(until);
  }

  // The end the follower held while an interrupt was on its way, now that it has settled.
  std::optional<FollowEnd> settle_deferred() {
    const DeferredEnd held = std::move(*deferred);
    deferred.reset();
    if (held.closed) return stop_taken() ? stopped_end() : held.closed_as;
    return turn_finished(held.failure);
  }

  // The end of the session's current run: the redirection armed meanwhile runs next; else the
  // turn ends, by the stop when one was taken (however the server words the end of the part it
  // cut short), else as the server says. An interrupt still on its way is waited for first.
  std::optional<FollowEnd> turn_finished(const std::optional<std::string>& failure) {
    switch (post_armed_redirection(true)) {
      case Look::Unsettled:
        deferred = DeferredEnd{false, FollowEnd::Closed, failure};
        return std::nullopt;
      case Look::Posted:
        admitted = false;
        return std::nullopt;
      case Look::None:
        break;
    }
    if (stop_taken()) {
      stop_end_seen = true;
      return stopped_end();
    }
    if (!failure) return FollowEnd::Completed;
    turn_failure = *failure;
    return FollowEnd::TurnFailed;
  }

  // Whether the stream has bytes (or its end) to read within one slice, cut at the deadline.
  static bool stream_readable(int fd, std::optional<Clock::time_point> deadline) {
    auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(kFollowSlice);
    if (deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      slice = std::clamp(left, std::chrono::milliseconds(0), slice);
    }
    pollfd one{fd, POLLIN, 0};
    const int ready = ::poll(&one, 1, static_cast<int>(slice.count()));
    // A signal (the run's stop) cuts the look short with nothing to read: a read now would block
    // for the socket's whole timeout before the stop is seen. Any other error is left for the
    // read to tell.
    if (ready < 0 && errno == EINTR) return false;
    return ready != 0;
  }

  // Handles the first event waiting in the queue.
  std::optional<FollowEnd> take_event() {
    std::string payload = std::move(reader.queue.front());
    reader.queue.pop_front();
    ServerEvent event = parse_server_event(payload, api);
    event_log.push_back(std::move(payload));
    if (!event_is_for_session(event, session.handle)) {
      // A shared server reports every session's events; another session's never steer this turn.
      if (const auto* request = std::get_if<PermissionRequestEvent>(&event)) {
        warn_foreign_request(*request);
      }
      return std::nullopt;
    }
    // Every step of the session was billed, also one whose end no longer ends the turn.
    if (const auto* step = std::get_if<StepEndedEvent>(&event)) {
      add_step_usage(step->usage, step->usage_refused);
    } else if (const auto* finished = std::get_if<TurnFinishedEvent>(&event)) {
      add_step_usage(finished->usage, finished->usage_refused);
    }
    if (const auto* request = std::get_if<PermissionRequestEvent>(&event)) {
      answer_permission(*request);
    } else if (std::holds_alternative<PromptAdmittedEvent>(event)) {
      ++admissions;
      if (admissions + shared->refused_prompts >= shared->generation + 1) {
        admitted = true;
        stepped = false;
      }
    } else if (std::holds_alternative<StepStartedEvent>(event)) {
      stepped = admitted;
    } else if (const auto* piece = std::get_if<TextEvent>(&event)) {
      text.add(*piece);
    } else if (const auto* delta = std::get_if<TextDeltaEvent>(&event)) {
      text.add(*delta);
    } else if (const auto* finished = std::get_if<TurnFinishedEvent>(&event);
               finished != nullptr && admitted && (stepped || !finished->by_step)) {
      return turn_finished(finished->failure);
    }
    return std::nullopt;
  }

  // A stop's end. The latest prompt raced the stop when its answer had not come by the time the
  // stop was sent: the server may have taken the stop before that prompt, which then runs on.
  FollowEnd stopped_end() {
    const std::optional<Clock::time_point> sent =
        live != nullptr ? live->stop_sent_at() : std::nullopt;
    std::lock_guard lock(shared->order_mutex);
    const bool answered = shared->next_to_post > shared->generation.load();
    prompt_pending_at_stop =
        !answered || (sent && shared->answered_at && *shared->answered_at > *sent);
    return FollowEnd::Stopped;
  }

  // Handles an event that came after a stop: what the turn said and spent is still its own, and
  // any end of the session's run is the stopped turn's end.
  bool take_stopped_event() {
    std::string payload = std::move(reader.queue.front());
    reader.queue.pop_front();
    ServerEvent event = parse_server_event(payload, api);
    event_log.push_back(std::move(payload));
    if (!event_is_for_session(event, session.handle)) return false;
    if (const auto* step = std::get_if<StepEndedEvent>(&event)) {
      add_step_usage(step->usage, step->usage_refused);
    } else if (const auto* piece = std::get_if<TextEvent>(&event)) {
      text.add(*piece);
    } else if (const auto* delta = std::get_if<TextDeltaEvent>(&event)) {
      text.add(*delta);
    } else if (const auto* finished = std::get_if<TurnFinishedEvent>(&event)) {
      add_step_usage(finished->usage, finished->usage_refused);
      return true;
    }
    return false;
  }

  // Whether the server's list of running sessions still has the turn's; none when it cannot say.
  std::optional<bool> session_still_runs(Clock::time_point deadline) const {
    ServerEndpoint endpoint = session.endpoint;
    endpoint.timeout = std::min<std::chrono::nanoseconds>(
        endpoint.timeout,
        std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                 kStopPollFloor));
    auto active = http_exchange(endpoint, active_sessions_request());
    if (!active || active->status < 200 || active->status > 299) return std::nullopt;
    return session_runs_a_turn(active->body, session.session_id());
  }

  // Takes what the stream holds already, without waiting for more.
  void drain_stopped_stream(int fd, char (&buffer)[kHttpReadBlock]) {
    while (true) {
      while (!reader.queue.empty()) (void)take_stopped_event();
      pollfd one{fd, POLLIN, 0};
      if (::poll(&one, 1, 0) <= 0) return;
      if (read_stream(fd, buffer)) {
        while (!reader.queue.empty()) (void)take_stopped_event();
        return;
      }
    }
  }

  // The end of a turn an interrupt stopped, once the server took the stop: whatever it sends
  // after (the stopped step's end, an idle session, an error, a closed stream, or nothing at
  // all), the turn ends within `bound`. opencode's list of running sessions says the turn ended
  // when its stream says nothing.
  ServerStop wind_down(int fd, std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    if (stop_end_seen) return ServerStop{true, {}};
    if (prompt_pending_at_stop) {
      // A prompt the server took after the stop runs unstopped: once it is answered, the server
      // is asked again.
      {
        std::unique_lock lock(shared->order_mutex);
        shared->order_changed.wait_until(
            lock, deadline, [&] { return shared->next_to_post > shared->generation.load(); });
      }
      if (auto asked = post_server_interrupt(within(session, left_until(deadline))); !asked) {
        warn(fmt::format(
            "bridlewick: warning: could not ask the control server again to stop the turn an "
            "interrupt stopped as its prompt went out: {}",
            asked.error().text));
      }
    }
    const std::string waited = fmt::format(
        "it had not said the turn ended {}s later",
        std::chrono::duration_cast<std::chrono::seconds>(bound + std::chrono::milliseconds(999))
            .count());
    bool stream_open = true;
    std::string stream_gone;
    auto next_look = Clock::now();
    char buffer[kHttpReadBlock];
    while (true) {
      while (!reader.queue.empty()) {
        if (take_stopped_event()) return ServerStop{true, {}};
      }
      if (api == ServerApi::Session && Clock::now() >= next_look) {
        if (session_still_runs(deadline) == false) {
          // The server wrote what the turn said before it let the session go: the stream holds
          // it already, and it is still the turn's.
          if (stream_open) drain_stopped_stream(fd, buffer);
          return ServerStop{true, {}};
        }
        next_look = Clock::now() + kStopPollPause;
      }
      if (Clock::now() >= deadline) {
        return ServerStop{false, stream_open ? waited : stream_gone + ", and " + waited};
      }
      const auto until = api == ServerApi::Session ? std::min(deadline, next_look) : deadline;
      if (!stream_open) {
        std::this_thread::sleep_until(until);
        continue;
      }
      if (!stream_readable(fd, until)) continue;
      if (auto end = read_stream(fd, buffer)) {
        stream_gone = end == FollowEnd::Closed
                          ? "it closed its event stream without saying the turn ended"
                          : "its event stream broke before it said the turn ended";
        if (api != ServerApi::Session) return ServerStop{false, stream_gone};
        stream_open = false;
      }
    }
  }

  void add_step_usage(const std::optional<Usage>& step, const std::vector<std::string>& refused) {
    if (step) add_usage(usage ? *usage : usage.emplace(), *step);
    usage_refused.insert(usage_refused.end(), refused.begin(), refused.end());
  }

  void warn_foreign_request(const PermissionRequestEvent& request) const {
    warn(fmt::format("bridlewick: warning: ignored a permission request for another session ({})",
                     request.session_id.value_or("")));
  }

  // Answers a permission request of this session; a failed answer is only warned about, as the
  // turn goes on and its deadline still bounds it.
  void answer_permission(const PermissionRequestEvent& request) const {
    auto answer = permission_answer_request(session.handle, request, deny);
    if (!answer) {
      warn_foreign_request(request);
      return;
    }
    exchange_or_warn(
        session.endpoint, *answer, warn,
        "bridlewick: warning: could not answer the control server's permission "
        "request: {}",
        "bridlewick: warning: the control server refused a permission answer ({}): {}");
  }

  // Reads one block of the stream: the subscription's head first, then the events it frames.
  std::optional<FollowEnd> read_stream(int fd, char (&buffer)[kHttpReadBlock]) {
    const ssize_t n = base::retry_on_eintr([&] { return ::recv(fd, buffer, sizeof buffer, 0); });
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
    if (n <= 0) return FollowEnd::Closed;
    std::string_view bytes(buffer, static_cast<std::size_t>(n));
    if (!reader.framing) {
      reader.head.append(bytes);
      HeadParse parsed = parse_response_head(reader.head);
      if (const auto* error = std::get_if<HeadError>(&parsed)) {
        return broken_stream("the control server's event subscription cannot be read: " +
                             error->text());
      }
      if (std::holds_alternative<HeadIncomplete>(parsed)) return std::nullopt;
      const auto& head = std::get<ParsedHead>(parsed);
      if (head.status < 200 || head.status > 299) {
        return broken_stream(
            fmt::format("the control server refused the event subscription ({})", head.status));
      }
      reader.framing = head.framing;
      const std::string rest = reader.head.substr(head.head_length);
      reader.head.clear();
      feed_event_stream(reader, rest);
    } else {
      feed_event_stream(reader, bytes);
    }
    if (reader.chunks.bad_framing) {
      return broken_stream("the control server's event subscription cannot be read: " +
                           broken_chunk_framing_text());
    }
    if (reader.chunks.overflow || reader.lines.overflow) {
      return broken_stream("the control server's event subscription cannot be read: " +
                           event_overflow_text());
    }
    return std::nullopt;
  }

  FollowEnd broken_stream(std::string text) {
    stream_error = std::move(text);
    return FollowEnd::StreamError;
  }

  // Stops the turn on the server once the driver gives up on it (its deadline, its cancellation),
  // and waits for the server's word that it stopped: no signal of the driver reaches the tools the
  // server runs for the turn, the server's stop does. The three waits (a prompt's answer, the
  // stop's, the word) share `bound`, so that a run stopped from outside still reports well within
  // the grace its stopper gives it; the stop's request has at least a second of its own. What the
  // stream holds of the turn by then (words not yet read, the stopped step's bill) is still the
  // turn's, as it is after an interrupt's stop.
  ServerStop stop_on_server(int fd, std::chrono::milliseconds bound) {
    char buffer[kHttpReadBlock];
    ServerStop stopped = ask_server_to_stop(fd, bound, buffer);
    drain_stopped_stream(fd, buffer);
    return stopped;
  }

  ServerStop ask_server_to_stop(int fd, std::chrono::milliseconds bound,
                                char (&buffer)[kHttpReadBlock]) {
    const auto deadline = Clock::now() + bound;
    const auto left = [&] {
      return std::max(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
          std::chrono::milliseconds(1));
    };
    // A prompt still on its way would start the turn anew after the stop: its answer comes first.
    {
      std::unique_lock lock(shared->order_mutex);
      shared->order_changed.wait_until(
          lock, deadline, [&] { return shared->next_to_post > shared->generation.load(); });
    }
    // What the stream said before the stop was asked for: the end of the current prompt's run
    // (never an end the session reported before the prompt was taken) means it stopped already.
    bool ended_already = false;
    if (api == ServerApi::Workspace) {
      while (!reader.queue.empty()) ended_already = take_stopped_event() || ended_already;
      ended_already = ended_already && admitted;
    }
    ServerEndpoint endpoint = session.endpoint;
    endpoint.timeout = std::min<std::chrono::nanoseconds>(
        endpoint.timeout, std::max(left(), std::min(bound, kStopRequestFloor)));
    auto response = http_exchange(endpoint, interrupt_request(session.handle));
    if (ended_already) return ServerStop{true, {}};
    if (!response) {
      return ServerStop{false,
                        fmt::format("the request could not reach it ({})", response.error().text)};
    }
    if (response->status < 200 || response->status > 299) {
      return ServerStop{false, fmt::format("it refused ({}): {}", response->status,
                                           trimmed_text(response->body))};
    }
    const std::string waited = fmt::format(
        "it had not said the turn stopped {}s later",
        std::chrono::duration_cast<std::chrono::seconds>(bound + std::chrono::milliseconds(999))
            .count());
    if (api == ServerApi::Session) {
      while (true) {
        endpoint.timeout = std::min<std::chrono::nanoseconds>(session.endpoint.timeout,
                                                              std::max(left(), kStopPollFloor));
        auto active = http_exchange(endpoint, active_sessions_request());
        std::optional<bool> runs;
        if (active && active->status >= 200 && active->status <= 299)
          runs = session_runs_a_turn(active->body, session.session_id());
        if (!runs) {
          return ServerStop{
              false, active ? fmt::format("it gives no word of whether the turn stopped (its list "
                                          "of running sessions answered {})",
                                          active->status)
                            : fmt::format("it gives no word of whether the turn stopped ({})",
                                          active.error().text)};
        }
        if (!*runs) return ServerStop{true, {}};
        if (Clock::now() >= deadline) return ServerStop{false, waited};
        std::this_thread::sleep_for(std::min(kStopPollPause, left()));
      }
    }
    // The workspace routes say a stopped run's end on the event stream.
    while (true) {
      while (!reader.queue.empty()) {
        if (take_stopped_event()) return ServerStop{true, {}};
      }
      if (Clock::now() >= deadline) return ServerStop{false, waited};
      if (!stream_readable(fd, deadline)) continue;
      if (auto end = read_stream(fd, buffer)) {
        return ServerStop{false, end == FollowEnd::Closed
                                     ? "it closed its event stream without saying the turn stopped"
                                     : "its event stream broke before it said the turn stopped"};
      }
    }
  }

  // Waits for the prompt threads, except after the deadline or a cancellation: a prompt exchange
  // may then still wait for its answer, and it owns what it uses.
  void end_prompt_threads(FollowEnd end) {
    for (std::thread& thread : prompt_threads) {
      if (end == FollowEnd::TimedOut || end == FollowEnd::Cancelled || end == FollowEnd::Stopped) {
        thread.detach();
      } else {
        thread.join();
      }
    }
  }

  // The failure of the latest prompt posted, if it failed.
  std::optional<std::string> current_prompt_error() const {
    std::lock_guard lock(shared->error_mutex);
    if (shared->prompt_error && shared->prompt_error->first == shared->generation)
      return shared->prompt_error->second;
    return std::nullopt;
  }
};

// The turn's status and its text, by why the follower stopped; a stream error outranks the
// prompt's failure, which outranks the stream's close. A turn the driver gave up on says whether
// the server stopped it.
void settle_follow_status(ServerTurnOutcome& outcome, const EventFollower& follower, FollowEnd end,
                          bool past_deadline, std::chrono::nanoseconds turn_timeout,
                          const std::optional<ServerStop>& stopped) {
  const std::optional<std::string> prompt_error = follower.current_prompt_error();
  if (end == FollowEnd::StreamError) {
    outcome.status = ServerTurnOutcome::Status::Failed;
    outcome.status_text = follower.stream_error;
  } else if (prompt_error) {
    outcome.status =
        past_deadline ? ServerTurnOutcome::Status::TimedOut : ServerTurnOutcome::Status::Failed;
    outcome.status_text = *prompt_error;
  } else if (end == FollowEnd::Cancelled) {
    outcome.status = ServerTurnOutcome::Status::Cancelled;
    outcome.status_text = cancelled_server_turn_text(stopped.value_or(ServerStop{}));
  } else if (end == FollowEnd::Stopped) {
    outcome.status = ServerTurnOutcome::Status::Cancelled;
    outcome.status_text = interrupted_server_turn_text(stopped.value_or(ServerStop{}));
  } else if (end == FollowEnd::TurnFailed) {
    outcome.status = ServerTurnOutcome::Status::Failed;
    outcome.status_text = "the control server's turn failed: " + follower.turn_failure;
  } else if (end == FollowEnd::Closed) {
    outcome.status = ServerTurnOutcome::Status::Failed;
    outcome.status_text = "the control server closed the event stream before the turn ended";
  } else if (end == FollowEnd::TimedOut) {
    outcome.status = ServerTurnOutcome::Status::TimedOut;
    outcome.status_text =
        timed_out_server_turn_text(whole_seconds(turn_timeout), stopped.value_or(ServerStop{}));
  }
}

// The text of a turn stopped before the server took its prompt: by an interrupt, or by the run.
std::string unstarted_server_turn_text(bool by_interrupt) {
  if (by_interrupt) {
    return "the turn was stopped on an interrupt as it started, before the control server took "
           "it";
  }
  return "the turn was cancelled before the control server took it. Suggestion: re-run when the "
         "work should complete";
}

// The events a turn saw, one a line, as its report keeps them.
std::string joined_event_log(const std::vector<std::string>& events) {
  std::string joined;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += events[i];
  }
  return joined;
}

// A turn that ended before its prompt went out: nothing ran on the server, so there is nothing
// to stop there.
ServerTurnOutcome unprompted_server_outcome(FollowEnd end, const EventFollower& follower,
                                            std::chrono::nanoseconds turn_timeout,
                                            Clock::time_point start,
                                            const std::string& started_at) {
  ServerTurnOutcome outcome = failed_server_outcome(follower.stream_error);
  if (end == FollowEnd::Cancelled || end == FollowEnd::Stopped) {
    outcome.status = ServerTurnOutcome::Status::Cancelled;
    outcome.status_text = unstarted_server_turn_text(end == FollowEnd::Stopped);
  } else if (end == FollowEnd::TimedOut) {
    outcome.status = ServerTurnOutcome::Status::TimedOut;
    outcome.status_text = fmt::format(
        "the harness turn exceeded its {}s deadline before the control server said its event "
        "stream was live; the prompt was never sent",
        whole_seconds(turn_timeout));
  } else if (end == FollowEnd::Closed) {
    outcome.status = ServerTurnOutcome::Status::Failed;
    outcome.status_text = "the control server closed the event stream before the turn began";
  } else {
    outcome.status = ServerTurnOutcome::Status::Failed;
  }
  outcome.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  outcome.event_log = joined_event_log(follower.event_log);
  outcome.started_at = started_at;
  return outcome;
}

}  // namespace

ServerTurnOutcome follow_server_events(const ServerSession& session, std::string_view prompt,
                                       bool deny, std::chrono::nanoseconds turn_timeout,
                                       const ServerTurnTimers& timers, const WarningSink& warn,
                                       const std::function<bool()>& stop_requested, LiveTurn* live,
                                       const std::function<void()>& prompting,
                                       const std::function<void()>& prompt_answered) {
  const auto start = Clock::now();
  const std::string started_at = base::format_rfc3339_millis(base::unix_millis_now());
  const std::optional<Clock::time_point> deadline =
      turn_timeout.count() > 0 ? std::optional(start + turn_timeout) : std::nullopt;

  auto fd = subscribe_to_events(session, timers);
  if (!fd) {
    ServerTurnOutcome outcome =
        failed_server_outcome("could not follow the control server's events: " + fd.error().text);
    outcome.started_at = started_at;
    return outcome;
  }

  EventFollower follower{session, deny,
                         std::holds_alternative<SessionHandle>(session.handle)
                             ? ServerApi::Session
                             : ServerApi::Workspace,
                         live, warn};
  follower.shared->session = session;
  follower.shared->answered = prompt_answered;
  // Until the prompt is out, a stop by an interrupt is the driver's own, as the run's is.
  const auto stopped_early = [&] { return stop_asked(stop_requested) || follower.stop_taken(); };
  if (auto early = follower.await_subscription(fd->get(), deadline, stopped_early)) {
    if (*early == FollowEnd::Cancelled && follower.stop_taken()) early = FollowEnd::Stopped;
    return unprompted_server_outcome(*early, follower, turn_timeout, start, started_at);
  }
  if (prompting) prompting();
  // A stop that came as the turn was attached is the last one the starting turn can take: one
  // still on its way to the server is waited for (the deadline and the run's stop watched), so
  // that the prompt never goes out after a stop was taken.
  while (follower.interrupt_settling() && !stop_asked(stop_requested) &&
         !(deadline && Clock::now() >= *deadline)) {
    EventFollower::pause_slice(deadline);
  }
  if (follower.stop_taken()) {
    return unprompted_server_outcome(FollowEnd::Stopped, follower, turn_timeout, start, started_at);
  }
  follower.post_prompt(std::string(prompt), 0);
  const FollowEnd end = follower.follow(fd->get(), deadline, stop_requested);
  const bool past_deadline = deadline && Clock::now() >= *deadline;
  std::optional<ServerStop> stopped;
  if (end == FollowEnd::TimedOut || end == FollowEnd::Cancelled)
    stopped = follower.stop_on_server(fd->get(), timers.stop_timeout);
  if (end == FollowEnd::Stopped) stopped = follower.wind_down(fd->get(), timers.stop_timeout);
  fd->reset();
  follower.end_prompt_threads(end);
  // A stream lost after the prompt went out leaves the turn running unseen on the server, and
  // still paid for: it is asked to stop, and the ending says whether it took the request.
  std::optional<std::string> unseen;
  if (end == FollowEnd::Closed || end == FollowEnd::StreamError) {
    if (auto asked = post_server_interrupt(within(session, timers.stop_timeout)); asked) {
      unseen = "bridlewick asked the server to stop the turn, and it took the request, but the "
               "turn's end was not seen";
    } else {
      unseen = fmt::format(
          "bridlewick could not ask the server to stop the turn ({}), so it may still be running "
          "there",
          asked.error().text);
    }
  }

  ServerTurnOutcome outcome;
  settle_follow_status(outcome, follower, end, past_deadline, turn_timeout, stopped);
  if (unseen && outcome.status == ServerTurnOutcome::Status::Failed) {
    outcome.status_text += "; " + *unseen;
  }
  outcome.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  outcome.event_log = joined_event_log(follower.event_log);
  outcome.started_at = started_at;
  outcome.finished_at = base::format_rfc3339_millis(base::unix_millis_now());
  if (auto final_text = trimmed_text(follower.text.joined()); !final_text.empty())
    outcome.final_text = std::move(final_text);
  outcome.usage = follower.usage;
  outcome.usage_refused = std::move(follower.usage_refused);
  outcome.prompted = true;
  return outcome;
}

RunResult run_server_turn(ServerApi api, LiveTurn& live_turn, const ServerTurnCandidate& candidate,
                          std::string_view prompt, const std::string& working_directory,
                          PermissionMode mode, const ServerTurnSettings& settings) {
  const HarnessDescriptor& descriptor = *candidate.descriptor;
  const std::string harness_id(descriptor.id);
  std::optional<ServerSession> opened;
  auto finish = [&](const ServerTurnOutcome& outcome) {
    // A turn stopped before its prompt went out never ran.
    const std::uint32_t runs =
        outcome.status == ServerTurnOutcome::Status::Cancelled && !outcome.prompted ? 0 : 1;
    RunResult result =
        build_turn_result(descriptor, candidate.executable, {candidate.executable},
                          std::string(prompt), candidate.model, candidate.output_format,
                          server_outcome_to_child_run(outcome), nullptr, runs);
    result.session_id = opened ? std::optional(opened->session_id()) : std::nullopt;
    // The turn's words are what the server's events said of it, and nothing else: its event log
    // is protocol, never an answer, whatever format the turn was asked in (crush's, text).
    result.text = outcome.final_text;
    result.text_source = api == ServerApi::Session ? "http:opencode-http" : "http:crush-http";
    if (outcome.usage) {
      result.usage = *outcome.usage;
      result.usage_source = result.text_source;
    }
    result.usage_refused.insert(result.usage_refused.end(), outcome.usage_refused.begin(),
                                outcome.usage_refused.end());
    // A stop taken ends the turn as every path's does, in the words of how the server took it.
    if (result.status == TurnStatus::Cancelled) {
      settle_stopped_turn(
          result, TurnStop{live_turn.stop_taken() ? TurnStopKind::Interrupt : TurnStopKind::Cancel,
                           result.error});
    }
    return result;
  };
  auto fail = [&](std::string text) { return finish(failed_server_outcome(std::move(text))); };
  // From here to the prompt the turn is starting: a stop by an interrupt ends it as the run's
  // stop does, in every wait (the server coming up, the folder, the session, the stream), and a
  // redirection is refused. However the turn ends, it is closed to interrupts.
  const int flavour = api == ServerApi::Session ? 0 : 1;
  live_turn.set_turn_mechanism(StartingServerTurn{flavour}, api == ServerApi::Session
                                                                ? ControlMechanism::OpencodeHttp
                                                                : ControlMechanism::CrushHttp);
  struct Closed {
    LiveTurn& live_turn;
    ~Closed() {
      live_turn.detach_server_turn();
      live_turn.end_turn_control();
    }
  } closed{live_turn};
  const auto interrupt_stopped = [&live_turn] { return live_turn.stop_taken(); };
  const std::function<bool()> stopping = [&] {
    return stop_asked(settings.stop_requested) || interrupt_stopped();
  };
  auto cancelled = [&] {
    ServerTurnOutcome outcome = failed_server_outcome(
        unstarted_server_turn_text(interrupt_stopped() && !stop_asked(settings.stop_requested)));
    outcome.status = ServerTurnOutcome::Status::Cancelled;
    return finish(outcome);
  };
  if (stopping()) return cancelled();

  std::optional<std::pair<std::string, std::string>> provider_model;
  if (api == ServerApi::Session && candidate.model) {
    provider_model = split_provider_model(*candidate.model);
    if (!provider_model) {
      return fail(
          fmt::format("a controlled `{}` turn names its model to the session it opens, and that "
                      "route takes a provider and an "
                      "id: `--model {}` names no provider. Use the fully-qualified "
                      "`<provider>/<model>` form (e.g. "
                      "`anthropic/claude-haiku-4-5`), the same id `opencode run --model` takes",
                      harness_id, *candidate.model));
    }
  }
  if (!descriptor.server)
    return fail(fmt::format("`{}` declares HTTP control but no server to run it", harness_id));
  const ServerLaunch& launch = *descriptor.server;
  const auto pool_dir = settings.pool_dir ? settings.pool_dir : server_pool_dir();
  if (!pool_dir) return fail("no state directory to keep the control-server pool in");
  const ModeSupport* entry = nullptr;
  for (const ModeSupport& support : descriptor.modes) {
    if (support.mode == mode) entry = &support;
  }
  if (entry == nullptr) {
    return fail(
        fmt::format("`{}` cannot express `--mode {}`", harness_id, permission_mode_name(mode)));
  }
  const bool stops_for_approval = entry->deny_approvals;
  EnvList env;
  for (const EnvPair& pair : launch.env)
    env.emplace_back(std::string(pair.name), std::string(pair.value));
  for (const auto& [name, value] : candidate.server_env) env.emplace_back(name, value);
  const std::string key = server_pool_key(harness_id, env, {});
  if (launch.transport == ServerTransport::Stdio)
    return fail("a stdio server is not reached over HTTP");
  std::chrono::milliseconds readiness = settings.timers.readiness_cap;
  if (candidate.timeout.count() > 0 && candidate.timeout < readiness) {
    readiness = std::chrono::duration_cast<std::chrono::milliseconds>(candidate.timeout);
  }

  std::optional<PoolLease> lease;
  for (int attempt = 1;; ++attempt) {
    ServerAddress address;
    if (launch.transport == ServerTransport::Tcp) {
      auto port = free_loopback_port();
      if (!port) return fail(port.error().text);
      address = TcpAddress{*port};
    } else {
      const fs::path socket = *pool_dir / key / "server.sock";
      if (auto made = base::create_dirs_with_mode(socket.parent_path(), 0700); !made) {
        return fail("could not prepare the control-server socket: " + made.error().text);
      }
      if (!socket.is_absolute()) {
        return fail(
            fmt::format("the control-server socket path is unusable: `{}` is not an absolute path",
                        socket.string()));
      }
      address = UnixSocketAddress{socket.string()};
    }
    auto plan = render_launch_argv(candidate.executable, launch, {}, address);
    if (!plan) return fail("could not plan the control server launch: " + plan.error());
    plan->env.insert(plan->env.end(), candidate.server_env.begin(), candidate.server_env.end());
    PoolSettings pool = settings.timers.pool;
    if (!pool.warn) pool.warn = settings.warn;
    auto leased =
        acquire_pool_lease(*pool_dir, key, *plan, settings.timers.idle_timeout_secs, pool);
    if (!leased) return fail("could not start the control server: " + leased.error().text);
    lease.emplace(std::move(*leased));
    if (std::holds_alternative<StdioAddress>(lease->record().address)) {
      return fail(
          fmt::format("the control server for `{}` cannot be reached over HTTP: a stdio server has "
                      "no address to dial",
                      harness_id));
    }
    const ServerRecord record = lease->record();
    ReadinessResult ready = wait_server_ready(
        api, record.address, readiness, [&record] { return pool_server_alive(record); },
        settings.timers, stopping);
    if (ready.kind == ReadinessResult::Kind::Ready) break;
    if (ready.kind == ReadinessResult::Kind::Cancelled) return cancelled();
    if (ready.kind == ReadinessResult::Kind::Gone && attempt == 1) {
      lease.reset();
      continue;
    }
    return fail(ready.text);
  }

  const std::string client_id =
      server_client_id(harness_id, static_cast<std::uint32_t>(::getpid()));
  ServerAddress address = lease->record().address;
  ControlIoResult<ServerSession> session = std::unexpected(ControlIoError::of(
      ControlIoError::Kind::InvalidInput, "a continued session is reached by the session routes"));
  if (api == ServerApi::Session) {
    // Asking is a courtesy the turn can do without, so it waits no longer than the turn itself
    // would, and a stop ends it at once.
    const std::chrono::nanoseconds bound =
        candidate.timeout.count() > 0 ? std::min<std::chrono::nanoseconds>(candidate.timeout,
                                                                           kLocationGrace)
                                      : std::chrono::nanoseconds(kLocationGrace);
    auto loaded = load_server_location(address, working_directory, bound, stopping);
    if (loaded && *loaded == LocationRead::Stopped) return cancelled();
    if (!loaded) {
      settings.warn(fmt::format(
          "bridlewick: warning: the control server did not read the turn's folder before the "
          "turn ({}): until it does, its steps may run on its default model rather than the one "
          "the folder's configuration names",
          loaded.error().text));
    }
  }
  if (!candidate.continued_session) {
    session = open_server_session(api, address, working_directory, stops_for_approval, client_id,
                                  provider_model, stopping);
    if (!session && session.error().kind == ControlIoError::Kind::Stopped) return cancelled();
  } else if (api == ServerApi::Session) {
    // The server keeps the session, its history and its model: the turn speaks to it again.
    auto id = check_event_id(*candidate.continued_session);
    if (!id) return fail("the session to continue cannot be addressed: " + id.error());
    session = ServerSession{ServerEndpoint{address, settings.timers.session_timeout},
                            SessionHandle{std::move(*id)}};
  }
  if (!session) return fail(session.error().text);
  session->endpoint.timeout = settings.timers.session_timeout;
  opened = *session;
  if (stopping()) return cancelled();
  if (auto named = lease->record_turn(session->handle); !named) {
    settings.warn(fmt::format(
        "bridlewick: warning: the pool lease cannot name this turn ({}): should this driver be "
        "killed, the turn would go on running on its server until it ends by itself",
        named.error().text));
  }
  // An interrupt is the turn's once its prompt goes out: one that came while the server was still
  // readying the stream would be answered delivered for a turn that then ran whole.
  // An interrupt's request is a stop's exchange: bounded by the stop's grace, never by the
  // session's minute, so that a stalled server never holds the one who asked.
  const auto attach = [&live_turn, &session, &settings, flavour] {
    live_turn.attach_server_turn(
        std::make_shared<const ServerSession>(within(*session, settings.timers.stop_timeout)),
        flavour);
  };
  ServerTurnOutcome outcome = follow_server_events(
      *session, prompt, stops_for_approval, candidate.timeout, settings.timers, settings.warn,
      settings.stop_requested, &live_turn, attach, settings.prompt_answered);
  return finish(outcome);
}

}  // namespace bridlewick
