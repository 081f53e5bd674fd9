// The streamed worker turn: the child's lines handed to the stream reader, the child stopped on
// request or on a broken stream, and the same turn through the driver's in-process run entry.
#include "judge/bridge/run_stream.hpp"

#include <fmt/format.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>

#include "base/proc/streaming_child.hpp"
#include "base/text/bounded_capture.hpp"
#include "base/text/utf8.hpp"
#include "driver/io/runner/run_harnesses.hpp"
#include "judge/bridge/stream_line.hpp"
#include "judge/bridge/turn_outcome.hpp"
#include "judge/bridge/turn_run.hpp"
#include "judge/engine/action_events.hpp"
#include "judge/provider/provider_tree.hpp"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kRole = "respond";

RespondPayload stopped_reply(std::vector<ToolEvent> events) {
  RespondPayload reply;
  reply.events = std::move(events);
  return reply;
}

// After a stop or a broken stream the child has 250 ms to exit on its own, then SIGTERM (which
// the executable passes on to the harness groups it started) and 2 s more, then SIGKILL for its
// whole group, so that a harness which ignored the signal does not outlive the turn.
constexpr std::chrono::milliseconds kOwnExit = 250ms;
constexpr base::StopSteps kStopSteps{.term_grace = 2000ms, .term_child_only = true};
// Once the child exited, how long a process it left behind may hold its output open; and, once
// it was stopped, how long what is left of its standard error may take to arrive.
constexpr std::chrono::milliseconds kLingerAfterExit = 2000ms;
constexpr std::chrono::milliseconds kStderrAfterStop = 100ms;
// Standard error serves only the failure texts: its head and tail are enough.
constexpr std::size_t kStderrHeadBytes = std::size_t{1} << 20;
constexpr std::size_t kStderrTailBytes = std::size_t{1} << 20;

// How reading standard output ended, as what the stream came to when the lines did not say it
// already. A failed read ends the stream before the line it cut short, whatever that line held.
void settle_stream_end(const base::FsResult<base::StreamEnd>& ended,
                       const std::optional<base::FsError>& read_failed, StreamRead& read) {
  if (read.stopped) return;
  if (read_failed) {
    read.error = stream_protocol_error("could not read the provider stream: " + read_failed->text);
    return;
  }
  if (read.error) return;
  if (!ended) {
    read.error = stream_protocol_error("could not read the provider stream: " + ended.error().text);
  } else if (*ended == base::StreamEnd::line_too_long) {
    read.error = stream_protocol_error(
        fmt::format("streamed provider wrote a line longer than {} MiB", kReportByteLimit >> 20));
  } else if (!read.report) {
    read.error = stream_protocol_error(
        "the streamed provider ended without a terminal `{\"type\":\"result\",\"report\":{…}}` "
        "line");
  }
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

std::expected<RespondPayload, ProviderError> run_bridlewick_stream_turn(
    BridlewickProvider& provider, const TurnSettings& settings, const LiveEventCallback& live) {
  if (!provider.executable) return stream_in_process(provider, settings, live);

  auto started =
      spawn_bridlewick(provider, kRole, *provider.executable, build_bridlewick_argv(settings));
  if (!started) return std::unexpected(std::move(started.error()));
  // Every return below drops the child, which kills its group and reaps it.
  if (!started->stdin_pipe().valid()) {
    return std::unexpected(ProviderError::provider(
        std::string(kRole), "could not open bridlewick stdin", std::nullopt));
  }
  if (!started->stdout_pipe().valid()) {
    return std::unexpected(ProviderError::provider(
        std::string(kRole), "could not open bridlewick stdout", std::nullopt));
  }
  base::StreamingChild child(std::move(*started));
  child.set_output_cap(0);
  child.set_head_tail_capture(base::OutputStreamId::err,
                              base::BoundedCapture("vantorel", kStderrHeadBytes, kStderrTailBytes));
  child.set_line_limit(kReportByteLimit);
  StreamRead read;
  child.set_line_handler(
      [&](base::OutputStreamId, std::string_view line, std::chrono::steady_clock::time_point) {
        return read_stream_line(line, read, live);
      },
      base::LineStreams::out);
  // The prompt is written inside the loop that reads the stream, so a child that prints before
  // it has read all of its input never stalls either side.
  child.set_request(settings.prompt, false, true);

  // The stream is over when standard output ends, whether or not the child exits with it: a
  // child that keeps running after a broken stream is stopped, never waited for.
  const auto ended = child.run(base::RunUntil{.exit = false, .out_end = true});
  const bool prompt_failed = ended && *ended == base::StreamEnd::request_failed;
  if (!prompt_failed) settle_stream_end(ended, child.read_error(base::OutputStreamId::out), read);
  const bool clean = !prompt_failed && !read.error && !read.stopped;

  // The child's end: after a clean stream it exits on its own; otherwise it has a moment for
  // that before the stop's signals. Standard error drains meanwhile, since it belongs to the
  // turn's failure text; the rest of the stream and of the prompt are of no use any more.
  child.close_output(base::OutputStreamId::out);
  child.process().stdin_pipe().reset();
  base::RunUntil until_exit{.exit = true, .linger_after_exit = kLingerAfterExit};
  if (!clean) until_exit.deadline = std::chrono::steady_clock::now() + kOwnExit;
  std::optional<base::FsError> unfinished;  // why the child's end could not be waited for
  if (auto exited = child.run(until_exit); !exited) {
    unfinished = std::move(exited.error());
  } else if (*exited == base::StreamEnd::wait_failed) {
    unfinished = child.wait_error();
  }
  if (!child.reaped()) child.stop(kStopSteps);
  if (child.output_open()) (void)child.drain(kStderrAfterStop);
  if (!unfinished && !child.reaped()) {
    // Nothing recorded why the reaping failed only when there was no child left to reap.
    unfinished = child.wait_error().value_or(base::FsError::from_errno(ECHILD));
  }

  if (prompt_failed) {
    return std::unexpected(ProviderError::provider(
        std::string(kRole), "could not write prompt: " + child.stdin_error()->text, std::nullopt));
  }
  if (unfinished) {
    return std::unexpected(ProviderError::provider(
        std::string(kRole), "bridlewick did not complete: " + unfinished->text, std::nullopt));
  }
  if (read.stopped) return stopped_reply(std::move(read.events));
  const std::string stderr_text = base::utf8_lossy(child.take_captured(base::OutputStreamId::err));
  if (read.error)
    return std::unexpected(append_bridlewick_stderr(std::move(*read.error), stderr_text));

  const int raw_status = child.raw_status().value_or(0);
  auto report = std::move(*read.report);
  if (!report) {
    if (!base::decode_wait_status(raw_status).exited_with(0))
      return std::unexpected(describe_exit(kRole, raw_status, stderr_text));
    return std::unexpected(std::move(report.error()));
  }
  read_turn_outcome(provider, kRole, *report);
  if (report->failure) return std::unexpected(std::move(*report->failure));
  if (!base::decode_wait_status(raw_status).exited_with(0))
    return std::unexpected(describe_exit(kRole, raw_status, stderr_text));
  return turn_reply(*report);
}

}  // namespace vantorel
