// The provider child's run: its start, the request-and-reply run and the streamed run, and the
// end both share: the child and its group ended, and what cut the run short in the call's words.
#include "judge/spawn/provider_child_run.hpp"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "base/error/try.hpp"
#include "base/text/bounded_capture.hpp"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using base::OutputStreamId;

// Once the child exited, how long something it left behind may hold its output open before its
// group is killed: what the child printed is read by then, and nothing it left may hang the call.
constexpr std::chrono::milliseconds kLingerAfterExit = 2000ms;
// How long a child whose run was cut short may take to exit on its own before it is stopped.
constexpr std::chrono::milliseconds kOwnExit = 250ms;
// Once the child was ended, how long what is left of its output may take to arrive.
constexpr std::chrono::milliseconds kOutputAfterEnd = 100ms;

constexpr std::string_view kStoppedText = "it was stopped on request";

}  // namespace

std::string output_limit_text(std::string_view who, std::string_view what) {
  return fmt::format("{} printed more than {} MiB of {}", who, kProviderOutputLimit >> 20, what);
}

bool ProviderChildEnd::exited_zero() const {
  return base::decode_wait_status(raw_status).exited_with(0);
}

ProviderChild::ProviderChild(base::StreamingChild child, std::shared_ptr<SpawnHook> hook,
                             ProviderChildCall call)
    : child_(std::move(child)),
      hook_(std::move(hook)),
      role_(call.role),
      stop_steps_(call.stop_steps),
      words_(std::move(call.words)) {}

std::expected<ProviderChild, ProviderError> ProviderChild::start(SpawnState& spawn,
                                                                 ProviderChildCall call) {
  call.command.stdin_mode = call.request ? base::ChildStdio::pipe : base::ChildStdio::null;
  call.command.stdout_mode = base::ChildStdio::pipe;
  call.command.stderr_mode = base::ChildStdio::pipe;
  base::ChildProcess process = BASE_TRY(spawn_provider_child(
      spawn, call.role, call.judge_side, std::move(call.command), call.words.start_failed));
  // Every refusal below drops the child, which kills its group and reaps it.
  if (call.request && !process.stdin_pipe().valid()) {
    return std::unexpected(role_failure(call.role, std::move(call.words.no_input)));
  }
  if (!call.words.no_output.empty() && !process.stdout_pipe().valid()) {
    return std::unexpected(role_failure(call.role, std::move(call.words.no_output)));
  }
  base::StreamingChild child(std::move(process));
  child.set_head_tail_capture(
      OutputStreamId::err,
      base::BoundedCapture("vantorel", call.stderr_head_tail, call.stderr_head_tail));
  // The request is written inside the loop that drains both outputs, so a child that prints
  // much before it reads never stalls either side.
  child.set_request(call.request.value_or(std::string()), false, true);
  return ProviderChild(std::move(child), spawn.hook, std::move(call));
}

ProviderError ProviderChild::failure(std::string message,
                                     std::optional<ProviderFailureKind> kind) const {
  return role_failure(role_, std::move(message), kind);
}

std::expected<ProviderChildEnd, ProviderError> ProviderChild::reply() {
  child_.set_output_cap(kProviderOutputLimit);
  base::RunUntil until;
  // An output past the bound is not read on: the call fails whatever else the child says.
  until.stop_requested = [this] { return child_.cut(OutputStreamId::out) || host_stop(); };
  until.linger_after_exit = kLingerAfterExit;
  const auto ended = child_.run(until);
  over_limit_ = child_.cut(OutputStreamId::out);
  if (!ended) {
    cut_off_ = ended.error();
  } else if (*ended == base::StreamEnd::stopped && !over_limit_) {
    stopped_by_host_ = true;
  }
  end_child(ended);
  for (const OutputStreamId stream : {OutputStreamId::out, OutputStreamId::err}) {
    if (!cut_off_ && child_.read_error(stream)) cut_off_ = child_.read_error(stream);
  }
  return settled();
}

base::FsResult<base::StreamEnd> ProviderChild::read_lines(const ProviderLineHandler& on_line) {
  child_.set_output_cap(0);
  child_.set_line_limit(kProviderOutputLimit);
  child_.set_line_handler(
      [&on_line](OutputStreamId, std::string_view line, std::chrono::steady_clock::time_point) {
        return on_line(line);
      },
      base::LineStreams::out);
  base::RunUntil until;
  until.exit = false;
  until.out_end = true;
  until.stop_requested = [this] { return host_stop(); };
  // As for the reply: what the child left holding its output cannot keep the stream open.
  until.linger_after_exit = kLingerAfterExit;
  const auto ended = child_.run(until);
  if (ended && *ended == base::StreamEnd::request_failed) request_failed_ = true;
  if (ended && *ended == base::StreamEnd::stopped) stopped_by_host_ = true;
  child_.set_line_handler({});
  return ended;
}

void ProviderChild::read_lines_after_stop(const ProviderLineHandler& on_line) {
  if (!stopped_by_host_ || !stop_steps_.term_grace || !stop_steps_.term_child_only ||
      child_.reaped() || !child_.output_open()) {
    return;
  }
  ::kill(child_.process().pid(), SIGTERM);
  term_sent_ = std::chrono::steady_clock::now();
  // Every line is read to the end: the report comes last.
  child_.set_line_handler(
      [&on_line](OutputStreamId, std::string_view line, std::chrono::steady_clock::time_point) {
        (void)on_line(line);
        return false;
      },
      base::LineStreams::out);
  base::RunUntil until;
  until.exit = false;
  until.out_end = true;
  until.deadline = *term_sent_ + *stop_steps_.term_grace;
  until.linger_after_exit = kLingerAfterExit;
  (void)child_.run(until);
  child_.set_line_handler({});
}

std::expected<ProviderChildEnd, ProviderError> ProviderChild::finish(bool cut_short) {
  // The rest of the stream and of the request are of no use any more; standard error still
  // drains, since it belongs to the failure texts.
  child_.close_output(OutputStreamId::out);
  child_.process().stdin_pipe().reset();
  base::RunUntil until;
  until.stop_requested = [this] { return host_stop(); };
  until.linger_after_exit = kLingerAfterExit;
  if (cut_short || request_failed_ || stopped_by_host_) {
    until.deadline = std::chrono::steady_clock::now() + kOwnExit;
  }
  const auto ended = child_.run(until);
  if (!ended) {
    unfinished_ = ended.error();
  } else if (*ended == base::StreamEnd::stopped) {
    stopped_by_host_ = true;
  }
  end_child(ended);
  return settled();
}

void ProviderChild::end_child(const base::FsResult<base::StreamEnd>& ended) {
  if (ended && *ended == base::StreamEnd::request_failed) request_failed_ = true;
  if (ended && *ended == base::StreamEnd::wait_failed) unfinished_ = child_.wait_error();
  // The group is killed also after the child's own exit, so that nothing it left behind
  // outlives the call. A child sent SIGTERM already has what is left of its grace.
  base::StopSteps steps = stop_steps_;
  if (term_sent_ && steps.term_grace) {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - *term_sent_);
    steps.term_grace = std::max(std::chrono::milliseconds(0), *steps.term_grace - spent);
  }
  child_.stop(steps);
  if (child_.output_open()) (void)child_.drain(kOutputAfterEnd);
  if (!unfinished_ && !child_.reaped()) {
    // Nothing recorded why the reaping failed only when there was no child left to reap.
    unfinished_ = child_.wait_error().value_or(base::FsError::from_errno(ECHILD));
  }
}

std::expected<ProviderChildEnd, ProviderError> ProviderChild::settled() {
  if (cut_off_) return std::unexpected(failure(words_.unfinished + cut_off_->text));
  if (request_failed_) {
    const std::string text = child_.stdin_error() ? child_.stdin_error()->text : std::string();
    return std::unexpected(failure(words_.request_failed + text));
  }
  if (unfinished_) return std::unexpected(failure(words_.unfinished + unfinished_->text));
  if (stopped_by_host_) {
    return std::unexpected(
        failure(words_.unfinished + std::string(kStoppedText), ProviderFailureKind::Cancelled));
  }
  // An answer too long to be read is one that could not be read.
  if (over_limit_)
    return std::unexpected(ProviderError::unreadable_answer(role_, words_.over_limit));
  return ProviderChildEnd{child_.raw_status().value_or(0),
                          child_.take_captured(OutputStreamId::out),
                          child_.take_captured(OutputStreamId::err)};
}

std::expected<ProviderChildEnd, ProviderError> run_provider_child(SpawnState& spawn,
                                                                  ProviderChildCall call) {
  auto child = BASE_TRY(ProviderChild::start(spawn, std::move(call)));
  return child.reply();
}

}  // namespace vantorel
