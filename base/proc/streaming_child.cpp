// The streaming child: one poll loop over the request, both outputs and the child's exit, the
// stop by signals, and the exchange of a request for a reply built on them.
#include "base/proc/streaming_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/error/try.hpp"
#include "base/fs/fd_io.hpp"

namespace base {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The longest a loop waits before it asks the stop request and the clocks again; without an
// exit descriptor, the exit is asked for this often instead.
constexpr milliseconds kSlice{50};
constexpr milliseconds kExitPollSlice{5};
// As much as a pipe holds by default, so a child that writes fast is read in few calls.
constexpr std::size_t kReadBlock = 65536;
// Below this a kept stream grows as strings do; most outputs stay this small.
constexpr std::size_t kSmallKeptStream = std::size_t{64} << 10;

// SIGTERM, then SIGCONT: a stopped child (a terminal's stop, its own) acts on SIGTERM only once
// continued, so that without it the grace would pass with the signal pending and its clean-up
// never run.
void term_and_continue(pid_t target) {
  ::kill(target, SIGTERM);
  ::kill(target, SIGCONT);
}

milliseconds time_left(Clock::time_point when, Clock::time_point now) {
  if (when <= now) return milliseconds(0);
  // Rounded up, so that a wait never wakes just before its end and spins.
  return std::chrono::ceil<milliseconds>(when - now);
}

}  // namespace

StreamingChild::StreamingChild(ChildProcess child, SignalScope scope)
    : child_(std::move(child)), scope_(scope), pid_(child_.pid()) {
  // Output the caller did not pipe counts as ended from the start.
  out_.fd = std::move(child_.stdout_pipe());
  err_.fd = std::move(child_.stderr_pipe());
}

void StreamingChild::set_request(std::string bytes, bool keep_open, bool error_ends) {
  request_ = std::move(bytes);
  written_ = 0;
  keep_stdin_open_ = keep_open;
  request_error_ends_ = error_ends;
  UniqueFd& in = child_.stdin_pipe();
  if (!in.valid()) {
    written_ = request_.size();
  } else if (request_.empty()) {
    if (!keep_stdin_open_) in.reset();
  } else {
    ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK);
  }
}

void StreamingChild::set_line_limit(std::optional<std::size_t> max_line) {
  out_.lines.set_max_line(max_line);
  err_.lines.set_max_line(max_line);
}

std::string StreamingChild::take_captured(OutputStreamId stream) {
  Side& taken = side(stream);
  if (taken.bounded) return taken.bounded->text();
  return std::move(taken.kept);
}

bool StreamingChild::cut(OutputStreamId stream) const {
  const Side& asked = side(stream);
  return asked.bounded ? asked.bounded->truncated() : asked.cut;
}

std::optional<OutputStreamId> StreamingChild::overlong() const {
  for (const Side* asked : {&out_, &err_}) {
    if (asked->lines.overflowed()) return asked->id;
  }
  return std::nullopt;
}

bool StreamingChild::deliver(Side& side, std::string_view piece, bool at_end) {
  if (!on_line_ || !side.to_handler) return false;
  const auto at = Clock::now();
  bool ended = false;
  const LineSink sink = [&](std::string_view line) { return on_line_(side.id, line, at); };
  while (side.lines.feed(piece, sink)) {
    ended = true;
    if (side.lines.overflowed()) return true;
    piece = {};
  }
  if (at_end && side.lines.holds_bytes() && on_line_(side.id, side.lines.take_tail(), at)) {
    ended = true;
  }
  return ended;
}

bool StreamingChild::read_side(Side& side) {
  if (read_block_.empty()) read_block_.resize(kReadBlock);
  const ssize_t n = ::read(side.fd.get(), read_block_.data(), read_block_.size());
  if (n > 0) {
    const std::string_view piece(read_block_.data(), static_cast<std::size_t>(n));
    if (side.bounded) {
      side.bounded->append(piece);
      return deliver(side, piece, false);
    }
    std::size_t take = piece.size();
    if (output_cap_ && side.kept.size() + take > *output_cap_) {
      take = *output_cap_ - std::min(side.kept.size(), *output_cap_);
      side.cut = true;
    }
    // Once a capped stream outgrows a small output it is sized for its cap: growing it by
    // copies would hold the old and the new buffer at once, near the cap twice its size.
    if (output_cap_ && side.kept.size() + take > side.kept.capacity() &&
        side.kept.capacity() >= kSmallKeptStream) {
      side.kept.reserve(*output_cap_);
    }
    side.kept.append(piece.substr(0, take));
    return deliver(side, piece, false);
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return false;
  // A failed read ends the stream as its end of file does: the descriptor cannot be read on.
  if (n < 0) side.read_error = FsError::from_errno(errno);
  side.fd.reset();
  return deliver(side, {}, true);
}

bool StreamingChild::write_request() {
  UniqueFd& in = child_.stdin_pipe();
  const ssize_t n = write_without_sigpipe(in.get(), std::string_view(request_).substr(written_));
  if (n > 0) written_ += static_cast<std::size_t>(n);
  std::optional<FsError> failed;
  if (n < 0 && errno != EAGAIN) failed = FsError::from_errno(errno);
  if (n == 0) failed = FsError::own("failed to write whole buffer");
  if (failed) written_ = request_.size();
  if (failed || (written_ == request_.size() && !keep_stdin_open_)) in.reset();
  if (!failed) return false;
  stdin_error_ = std::move(failed);
  return request_error_ends_;
}

FsResult<StreamingChild::PollResult> StreamingChild::poll_once(std::optional<milliseconds> wait,
                                                               bool with_request, bool with_exit) {
  pollfd entries[4];
  enum class Kind { in, out, err, exit } kinds[4];
  nfds_t count = 0;
  UniqueFd& in = child_.stdin_pipe();
  if (with_request && request_pending()) {
    entries[count] = {in.get(), POLLOUT, 0};
    kinds[count++] = Kind::in;
  }
  if (out_.fd.valid()) {
    entries[count] = {out_.fd.get(), POLLIN, 0};
    kinds[count++] = Kind::out;
  }
  if (err_.fd.valid()) {
    entries[count] = {err_.fd.get(), POLLIN, 0};
    kinds[count++] = Kind::err;
  }
  if (with_exit && child_.exit_fd() >= 0) {
    entries[count] = {child_.exit_fd(), POLLIN, 0};
    kinds[count++] = Kind::exit;
  }
  PollResult result;
  if (count == 0) {
    if (wait) std::this_thread::sleep_for(*wait);
    return result;
  }
  const int timeout = wait ? static_cast<int>(std::min<long long>(wait->count(), 60'000)) : -1;
  if (::poll(entries, count, timeout) < 0) {
    if (errno == EINTR) return result;
    return std::unexpected(FsError::from_errno(errno));
  }
  const bool overflowed_before = overlong().has_value();
  for (nfds_t i = 0; i < count; ++i) {
    if (entries[i].revents == 0) continue;
    switch (kinds[i]) {
      case Kind::in:
        result.request_failed = write_request() || result.request_failed;
        break;
      case Kind::out:
        result.line_ended = read_side(out_) || result.line_ended;
        break;
      case Kind::err:
        result.line_ended = read_side(err_) || result.line_ended;
        break;
      case Kind::exit:
        break;  // reaped by the caller's next look
    }
  }
  result.line_too_long = !overflowed_before && overlong().has_value();
  return result;
}

FsResult<StreamEnd> StreamingChild::run(const RunUntil& until) {
  // A reader of the pipes alone still watches the exit when it has a linger, so that what the
  // child left holding them cannot keep it reading without a bound.
  const bool watch_exit = until.exit || until.linger_after_exit.has_value();
  std::optional<Clock::time_point> exited_at;
  if (watch_exit && reaped()) exited_at = seen_exit_.value_or(Clock::now());
  // Once a slice: a burst of output turns the loop far more often.
  std::optional<Clock::time_point> ticked;
  for (;;) {
    if (until.tick && (!ticked || Clock::now() - *ticked >= kSlice / 2)) {
      ticked = Clock::now();
      until.tick();
    }
    const auto now = Clock::now();
    std::optional<Clock::time_point> wake;  // none: nothing but the pipes can end the wait
    if (!until.exit) {
      const bool over = until.out_end ? !out_.fd.valid() : !output_open() && !request_pending();
      if (over) return StreamEnd::output_closed;
      if (until.stop_requested && until.stop_requested()) return StreamEnd::stopped;
      if (until.deadline && *until.deadline <= now) return StreamEnd::deadline_passed;
    }
    if (watch_exit && !exited_at) {
      if (until.exit && until.stop_requested && until.stop_requested()) {
        return StreamEnd::stopped;
      }
      if (until.exit && until.deadline && *until.deadline <= now) {
        return StreamEnd::deadline_passed;
      }
      auto waited = child_.wait_for(std::chrono::nanoseconds(0));
      if (!waited) {
        wait_error_ = std::move(waited.error());
        if (until.exit) return StreamEnd::wait_failed;
        // A child that cannot be watched counts as gone: its pipes get the same linger.
        if (!seen_exit_) seen_exit_ = now;
        exited_at = seen_exit_;
      } else if (*waited) {
        seen_exit_ = now;
        exited_at = now;
      }
    }
    if (exited_at) {
      // A request still pending is written once more: a child gone without reading it leaves
      // its writer the broken pipe to report.
      if (until.exit && !output_open() && !request_pending()) return StreamEnd::exited;
      std::optional<Clock::time_point> linger_end;
      if (until.linger_after_exit) {
        linger_end = *exited_at + *until.linger_after_exit;
      } else {
        linger_end = until.deadline;
      }
      if (linger_end && *linger_end <= now) return StreamEnd::exited;
      wake = linger_end;
      if (!until.exit && until.deadline)
        wake = std::min(wake.value_or(*until.deadline), *until.deadline);
      if (!until.exit && until.stop_requested) {
        wake = std::min(wake.value_or(now + kSlice), now + kSlice);
      }
    } else {
      if (until.deadline) wake = until.deadline;
      if (until.stop_requested || watch_exit) {
        wake = std::min(wake.value_or(now + kSlice), now + kSlice);
      }
      if (watch_exit && child_.exit_fd() < 0) wake = std::min(*wake, now + kExitPollSlice);
    }
    const std::optional<milliseconds> wait =
        wake ? std::optional(time_left(*wake, now)) : std::nullopt;
    auto polled = BASE_TRY(poll_once(wait, true, watch_exit && !exited_at));
    if (polled.request_failed) return StreamEnd::request_failed;
    if (polled.line_too_long) return StreamEnd::line_too_long;
    if (polled.line_ended) return StreamEnd::line_ended;
  }
}

FsResult<void> StreamingChild::drain(std::optional<milliseconds> limit) {
  const auto end = limit ? std::optional(Clock::now() + *limit) : std::nullopt;
  while (output_open()) {
    std::optional<milliseconds> wait;
    if (end) {
      const auto now = Clock::now();
      if (*end <= now) return {};
      wait = time_left(*end, now);
    }
    BASE_TRY(poll_once(wait, false, false));
  }
  return {};
}

void StreamingChild::wait_ticking(milliseconds limit, const std::function<void()>& tick) {
  if (!tick) {
    (void)child_.wait_for(limit);
    return;
  }
  const auto end = Clock::now() + limit;
  for (;;) {
    tick();
    const auto now = Clock::now();
    if (reaped() || now >= end) return;
    auto waited = child_.wait_for(std::min<Clock::duration>(end - now, kSlice));
    if (!waited || *waited) return;
  }
}

void StreamingChild::stop(const StopSteps& steps, const std::function<void()>& tick) {
  if (pid_ <= 0) return;
  if (!reaped() && steps.own_exit > milliseconds(0)) wait_ticking(steps.own_exit, tick);
  const bool known = reaped();
  const std::optional<milliseconds> term_grace = steps.term_grace;
  if (scope_ == SignalScope::group) {
    // A reaped child's process id may name another process by now; its group is still ours
    // while any member lives.
    if (term_grace && !(known && steps.term_child_only)) {
      term_and_continue(steps.term_child_only ? pid_ : -pid_);
      if (!known) wait_ticking(*term_grace, tick);
    }
    ::kill(-pid_, SIGKILL);
  } else if (!known) {
    if (term_grace) {
      term_and_continue(pid_);
      wait_ticking(*term_grace, tick);
    }
    if (!reaped()) ::kill(pid_, SIGKILL);
  }
  child_.stdin_pipe().reset();
  written_ = request_.size();
  if (!reaped()) {
    if (auto waited = child_.wait(); !waited) wait_error_ = std::move(waited.error());
  }
}

FsResult<PipeExchange> exchange_with_child(ChildProcess& child, std::string_view stdin_bytes,
                                           const ExchangeLimits& limits) {
  StreamingChild streaming(std::move(child));
  streaming.set_output_cap(limits.output_cap);
  streaming.set_request(std::string(stdin_bytes), false, limits.stdin_error_ends);
  RunUntil until;
  until.exit = false;
  until.deadline = limits.deadline;
  PipeExchange run;
  auto ended = streaming.run(until);
  if (ended && *ended == StreamEnd::deadline_passed) {
    // Past the deadline the child's group is killed and its input given up; what it already
    // wrote is still read to its end.
    run.timed_out = true;
    streaming.process().kill_group(SIGKILL);
    streaming.process().stdin_pipe().reset();
    if (auto drained = streaming.drain(std::nullopt); !drained) {
      ended = std::unexpected(drained.error());
    }
  }
  run.stdout_bytes = streaming.take_captured(OutputStreamId::out);
  run.stderr_bytes = streaming.take_captured(OutputStreamId::err);
  run.stdout_cut = streaming.cut(OutputStreamId::out);
  run.stderr_cut = streaming.cut(OutputStreamId::err);
  run.stdin_error = streaming.stdin_error();
  for (const OutputStreamId stream : {OutputStreamId::out, OutputStreamId::err}) {
    if (ended && streaming.read_error(stream))
      ended = std::unexpected(*streaming.read_error(stream));
  }
  child = streaming.release_process();
  if (!ended) return std::unexpected(ended.error());
  return run;
}

}  // namespace base
