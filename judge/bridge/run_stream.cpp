// The streamed worker turn: reading envelopes line by line, stopping the child on request or on
// a broken stream, and the same turn through the driver's in-process run entry.
#include "judge/bridge/run_stream.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "base/fs/fd_io.hpp"
#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/proc/child_process.hpp"
#include "base/text/utf8.hpp"
#include "driver/io/runner/run_harnesses.hpp"
#include "judge/bridge/report_reader.hpp"
#include "judge/bridge/turn_outcome.hpp"
#include "judge/bridge/turn_run.hpp"
#include "judge/engine/action_events.hpp"
#include "judge/provider/provider_tree.hpp"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kRole = "respond";

ProviderError protocol(std::string message) {
  return ProviderError::provider(std::string(kRole), std::move(message),
                                 ProviderFailureKind::Protocol);
}

RespondPayload stopped_reply(std::vector<ToolEvent> events) {
  RespondPayload reply;
  reply.events = std::move(events);
  return reply;
}

// Drains the child's standard error on a thread of its own. Once told that the child was reaped
// it keeps only what is already there, so a grandchild that holds the pipe open cannot hold the
// turn.
class StderrDrain {
 public:
  explicit StderrDrain(base::UniqueFd fd) : fd_(std::move(fd)) {
    if (fd_.valid()) thread_ = std::thread([this] { run(); });
  }
  ~StderrDrain() { finish(); }
  StderrDrain(const StderrDrain&) = delete;
  StderrDrain& operator=(const StderrDrain&) = delete;

  std::string finish() {
    reaped_.store(true);
    if (thread_.joinable()) thread_.join();
    return base::utf8_lossy(bytes_);
  }

 private:
  void run() {
    char buffer[8192];
    for (;;) {
      pollfd p{fd_.get(), POLLIN, 0};
      const int ready = base::retry_on_eintr([&] { return ::poll(&p, 1, 20); });
      if (ready < 0) return;
      if (ready == 0) {
        if (reaped_.load()) return;
        continue;
      }
      const ssize_t n =
          base::retry_on_eintr([&] { return ::read(fd_.get(), buffer, sizeof buffer); });
      if (n <= 0) return;
      if (bytes_.size() < kReportByteLimit) bytes_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  base::UniqueFd fd_;
  std::atomic<bool> reaped_{false};
  std::string bytes_;
  std::thread thread_;
};

// Ends a child that stopped or broke its stream: 250 ms to exit on its own, then SIGTERM and
// 2 s more, then SIGKILL. Whatever of its process group is still there afterwards (a harness
// that ignored the signal) is killed too, so the turn leaves no process behind.
base::FsResult<base::ExitStatus> end_child(base::ChildProcess& child) {
  const pid_t group = child.pid();
  auto finished =
      [&](std::chrono::milliseconds budget) -> base::FsResult<std::optional<base::ExitStatus>> {
    const auto until = std::chrono::steady_clock::now() + budget;
    for (;;) {
      auto status = child.wait_for(0ms);
      if (!status || *status) return status;
      if (std::chrono::steady_clock::now() >= until) return std::optional<base::ExitStatus>{};
      std::this_thread::sleep_for(10ms);
    }
  };
  auto status = finished(250ms);
  if (status && !*status) {
    ::kill(group, SIGTERM);
    status = finished(2000ms);
  }
  if (status && !*status) {
    child.kill_group(SIGKILL);
    auto waited = child.wait();
    if (!waited) return std::unexpected(waited.error());
    status = std::optional<base::ExitStatus>(*waited);
  }
  // The reaped leader's group lives on while any member does; none may outlive the turn.
  ::kill(-group, SIGKILL);
  if (!status) return std::unexpected(status.error());
  return **status;
}

// What reading the envelopes came to.
struct StreamRead {
  std::optional<base::Json> report;  // the raw "result" report
  std::optional<ProviderError> error;
  bool stopped = false;
  std::vector<ToolEvent> events;
};

std::optional<std::string> read_envelope(const base::Json& object, StreamRead& read,
                                         const LiveEventCallback& live) {
  const auto type = object.find("type");
  if (type == object.end() || !type->is_string()) {
    return "run stream envelope is missing string field `type`";
  }
  const std::string& word = type->get_ref<const std::string&>();
  if (word == "event") {
    const auto event = object.find("event");
    if (event == object.end()) return "event envelope is missing `event`";
    auto action = decode_action_event(*event);
    if (!action) return action.error();
    if (auto tool = tool_event_from_action(*action)) read.events.push_back(std::move(*tool));
    if (live && live(*action)) read.stopped = true;
    return std::nullopt;
  }
  if (word == "result") {
    const auto report = object.find("report");
    if (report == object.end()) return "result envelope is missing `report`";
    if (auto decoded = decode_run_report(*report); !decoded) return decoded.error();
    read.report = *report;
    return std::nullopt;
  }
  return fmt::format("unknown run stream envelope type `{}`", word);
}

StreamRead read_envelopes(int fd, const LiveEventCallback& live) {
  StreamRead read;
  auto ended = read_stream_lines(fd, kReportByteLimit, [&](std::string_view raw) {
    // Copied only when some byte has to be replaced.
    std::string repaired;
    if (!base::is_valid_utf8(raw)) repaired = base::utf8_lossy(raw);
    const std::string_view line = base::trim_white_space(repaired.empty() ? raw : repaired);
    if (line.empty()) return LineVerdict::more;
    if (read.report) {
      read.error = protocol(fmt::format(
          "streamed provider wrote a line after its terminal `result` line; got: {}", line));
      return LineVerdict::stop;
    }
    auto value = base::parse_json(line);
    if (!value) {
      read.error = protocol(fmt::format("streamed provider line was not valid JSON: {}; got: {}",
                                        value.error().render(), line));
      return LineVerdict::stop;
    }
    if (!value->is_object()) {
      read.error =
          protocol(fmt::format("streamed provider line was not a JSON object; got: {}", line));
      return LineVerdict::stop;
    }
    if (auto broken = read_envelope(*value, read, live)) {
      read.error = protocol(
          fmt::format("streamed provider line broke the bridlewick stream protocol: {}; got: {}",
                      *broken, line));
      return LineVerdict::stop;
    }
    return read.stopped ? LineVerdict::stop : LineVerdict::more;
  });
  if (read.error || read.stopped) return read;
  if (!ended) {
    read.error = protocol("could not read the provider stream: " + ended.error().text);
  } else if (*ended == LinesEnd::line_too_long) {
    read.error = protocol(
        fmt::format("streamed provider wrote a line longer than {} MiB", kReportByteLimit >> 20));
  } else if (!read.report) {
    read.error = protocol(
        "the streamed provider ended without a terminal `{\"type\":\"result\",\"report\":{…}}` "
        "line");
  }
  return read;
}

// Forwards the driver's events of an in-process streamed turn to the live callback.
class StreamEventSink : public bridlewick::ActionEventSink {
 public:
  StreamEventSink(const LiveEventCallback& live, std::shared_ptr<std::atomic<bool>> stop)
      : live_(live), stop_(std::move(stop)) {}

  bool on_event(std::string_view, const bridlewick::ActionEvent& event) override {
    std::lock_guard lock(mutex_);
    if (auto tool = tool_event_from_action(event)) events_.push_back(std::move(*tool));
    const bool stop = live_ && live_(event);
    if (stop) {
      stopped_ = true;
      stop_->exchange(true);
    }
    return stop;
  }

  bool stopped() {
    std::lock_guard lock(mutex_);
    return stopped_;
  }
  std::vector<ToolEvent> take_events() {
    std::lock_guard lock(mutex_);
    return std::move(events_);
  }

 private:
  const LiveEventCallback& live_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::mutex mutex_;
  std::vector<ToolEvent> events_;
  bool stopped_ = false;
};

std::expected<RespondPayload, ProviderError> finish_report(BridlewickProvider& provider,
                                                           TurnReport report) {
  read_turn_outcome(provider, kRole, report);
  if (report.failure) return std::unexpected(std::move(*report.failure));
  return turn_reply(report);
}

std::expected<RespondPayload, ProviderError> stream_in_process(BridlewickProvider& provider,
                                                               const TurnSettings& settings,
                                                               const LiveEventCallback& live) {
  bridlewick::RunContext context;
  auto sink = std::make_shared<StreamEventSink>(live, context.stop_flag);
  context.event_sink = sink;
  auto outcome = bridlewick::run_harnesses(build_bridlewick_request(settings), context, nullptr);
  if (sink->stopped()) return stopped_reply(sink->take_events());
  if (!outcome) {
    return std::unexpected(convert_run_error(kRole, bridlewick::fmt_driver_error(outcome.error())));
  }
  auto report = convert_run_outcome(kRole, std::move(outcome->report));
  if (!report) return std::unexpected(std::move(report.error()));
  return finish_report(provider, std::move(*report));
}

}  // namespace

base::FsResult<LinesEnd> read_stream_lines(
    int fd, std::size_t max_line, const std::function<LineVerdict(std::string_view)>& on_line) {
  std::string pending;
  char buffer[8192];
  for (;;) {
    const ssize_t n = base::retry_on_eintr([&] { return ::read(fd, buffer, sizeof buffer); });
    if (n < 0) return std::unexpected(base::FsError::from_errno(errno));
    if (n == 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const auto feed = chunk.find('\n');
      const std::string_view part = chunk.substr(0, feed);
      if (pending.size() + part.size() > max_line) return LinesEnd::line_too_long;
      if (feed == std::string_view::npos) {
        pending.append(part);
        break;
      }
      LineVerdict verdict;
      if (pending.empty()) {
        verdict = on_line(part);
      } else {
        pending.append(part);
        verdict = on_line(pending);
        pending.clear();
      }
      if (verdict == LineVerdict::stop) return LinesEnd::stopped;
      chunk.remove_prefix(feed + 1);
    }
  }
  if (!pending.empty() && on_line(pending) == LineVerdict::stop) return LinesEnd::stopped;
  return LinesEnd::end_of_output;
}

std::expected<RespondPayload, ProviderError> run_bridlewick_stream_turn(
    BridlewickProvider& provider, const TurnSettings& settings, const LiveEventCallback& live) {
  if (!provider.executable) return stream_in_process(provider, settings, live);

  auto started =
      spawn_bridlewick(provider, kRole, *provider.executable, build_bridlewick_argv(settings));
  if (!started) return std::unexpected(std::move(started.error()));
  base::ChildProcess child = std::move(*started);
  StderrDrain drain(std::move(child.stderr_pipe()));

  auto fail_ended = [&](ProviderError error) -> std::expected<RespondPayload, ProviderError> {
    (void)end_child(child);
    drain.finish();
    return std::unexpected(std::move(error));
  };
  if (!child.stdin_pipe().valid()) {
    return fail_ended(ProviderError::provider(std::string(kRole), "could not open bridlewick stdin",
                                              std::nullopt));
  }
  {
    base::UniqueFd input = std::move(child.stdin_pipe());
    if (auto written = base::write_all_without_sigpipe(input.get(), settings.prompt); !written) {
      return fail_ended(ProviderError::provider(
          std::string(kRole), "could not write prompt: " + written.error().text, std::nullopt));
    }
  }
  if (!child.stdout_pipe().valid()) {
    return fail_ended(ProviderError::provider(std::string(kRole),
                                              "could not open bridlewick stdout", std::nullopt));
  }

  StreamRead read;
  {
    base::UniqueFd output = std::move(child.stdout_pipe());
    read = read_envelopes(output.get(), live);
  }
  auto status = (read.stopped || read.error) ? end_child(child) : child.wait();
  const std::string stderr_text = drain.finish();
  if (!status) {
    return std::unexpected(ProviderError::provider(
        std::string(kRole), "bridlewick did not complete: " + status.error().text, std::nullopt));
  }
  if (read.stopped) return stopped_reply(std::move(read.events));
  if (read.error)
    return std::unexpected(append_bridlewick_stderr(std::move(*read.error), stderr_text));

  const int raw_status = child.raw_status().value_or(0);
  auto report = read_run_report(kRole, *read.report);
  if (!report) {
    if (!status->exited_with(0))
      return std::unexpected(describe_exit(kRole, raw_status, stderr_text));
    return std::unexpected(std::move(report.error()));
  }
  read_turn_outcome(provider, kRole, *report);
  if (report->failure) return std::unexpected(std::move(*report->failure));
  if (!status->exited_with(0))
    return std::unexpected(describe_exit(kRole, raw_status, stderr_text));
  return turn_reply(*report);
}

}  // namespace vantorel
