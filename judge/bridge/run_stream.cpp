// The streamed worker turn: the child's lines handed to the stream reader, the child stopped on
// request or on a broken stream, and the same turn through the driver's in-process run entry.
#include "judge/bridge/run_stream.hpp"

#include <fmt/format.h>
#include <atomic>
#include <memory>
#include <mutex>

#include "base/error/try.hpp"
#include "base/text/utf8.hpp"
#include "driver/io/runner/run_harnesses.hpp"
#include "judge/bridge/bridge_state.hpp"
#include "judge/bridge/stream_line.hpp"
#include "judge/bridge/turn_outcome.hpp"
#include "judge/bridge/turn_run.hpp"
#include "judge/engine/action_events.hpp"

namespace vantorel {
namespace {

constexpr std::string_view kRole = "respond";

RespondPayload stopped_reply(std::vector<ToolEvent> events) {
  RespondPayload reply;
  reply.events = std::move(events);
  return reply;
}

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
    read.error = stream_protocol_error(fmt::format(
        "streamed provider wrote a line longer than {} MiB", kProviderOutputLimit >> 20));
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

// The same turn through the driver's in-process run entry. A run the driver counts as failed
// fails the turn as the executable's exit fails a streamed child's, in the run's own text: a
// session that was not kept first, in the words of a lost turn, then any other failure.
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
  const TurnReport report = BASE_TRY(convert_run_outcome(kRole, std::move(outcome->report)));
  record_turn_outcome(provider, kRole, std::nullopt, report);
  if (report.failure) return std::unexpected(*report.failure);
  if (auto lost = session_not_kept(kRole, report)) {
    return std::unexpected(append_run_failure(std::move(*lost), outcome->failure_text));
  }
  if (outcome->failed) {
    return std::unexpected(convert_run_error(
        kRole, outcome->failure_text.value_or("the driver counts the run as failed")));
  }
  return turn_reply(report);
}

}  // namespace

std::expected<RespondPayload, ProviderError> run_bridlewick_stream_turn(
    BridlewickProvider& provider, const TurnSettings& settings, const LiveEventCallback& live) {
  if (!provider.executable) return stream_in_process(provider, settings, live);

  ProviderChildCall call = bridlewick_call(kRole, *provider.executable,
                                           build_bridlewick_argv(settings), settings.prompt);
  call.words.no_output = "could not open bridlewick stdout";
  auto child = BASE_TRY(ProviderChild::start(provider.spawn, std::move(call)));
  StreamRead read;
  // The stream is over when standard output ends, whether or not the child exits with it: a
  // child that keeps running after a broken stream is stopped, never waited for.
  const auto ended =
      child.read_lines([&](std::string_view line) { return read_stream_line(line, read, live); });
  // A turn the host stopped is stopped by its driver, which reports the stopped turn as it ends:
  // that report is read on, so the turn's record keeps what it said and spent.
  // Read apart, and told to no one: the turn stays the stopped one it is.
  if (ended && *ended == base::StreamEnd::stopped && !read.stopped) {
    StreamRead after;
    child.read_lines_after_stop(
        [&after](std::string_view line) { return read_stream_line(line, after, nullptr); });
    if (after.report && *after.report) {
      record_turn_outcome(provider, kRole, std::nullopt, **after.report);
    }
  }
  const bool prompt_failed = ended && *ended == base::StreamEnd::request_failed;
  if (!prompt_failed) settle_stream_end(ended, child.output_read_error(), read);
  const bool clean = !prompt_failed && !read.error && !read.stopped;
  const ProviderChildEnd end = BASE_TRY(child.finish(!clean));

  if (read.stopped) return stopped_reply(std::move(read.events));
  if (read.error)
    return std::unexpected(append_bridlewick_stderr(std::move(*read.error), end.stderr_bytes));

  auto report = std::move(*read.report);
  if (!report) {
    if (!end.exited_zero())
      return std::unexpected(describe_exit(kRole, end.raw_status, end.stderr_bytes));
    return std::unexpected(std::move(report.error()));
  }
  record_turn_outcome(provider, kRole, std::nullopt, *report);
  if (report->failure) return std::unexpected(std::move(*report->failure));
  if (auto lost = session_not_kept(kRole, *report)) {
    return std::unexpected(append_bridlewick_stderr(std::move(*lost), end.stderr_bytes));
  }
  if (!end.exited_zero())
    return std::unexpected(describe_exit(kRole, end.raw_status, end.stderr_bytes));
  return turn_reply(*report);
}

}  // namespace vantorel
