#pragma once

// A started child watched while it runs: its output read as lines arrive, its request written
// while both outputs drain, deadlines, a stop request, and its stop (SIGTERM, then SIGKILL).

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "base/fs/os_error.hpp"
#include "base/proc/child_process.hpp"
#include "base/text/bounded_capture.hpp"
#include "base/text/line_splitter.hpp"

namespace base {

// Which output stream a line came from.
enum class OutputStreamId { out, err };

// Which output streams are cut into lines for the line handler; the others are only captured.
enum class LineStreams { both, out };

// What a stop signals: the child's whole process group, or the child alone when something
// moved it into a group this process does not own.
enum class SignalScope { group, process };

// Receives each line of either output stream as it arrives (its '\n' included; the unterminated
// tail of a stream when that stream ends) with the instant it was read. True ends `run` as
// `line_ended`; while draining, the answer is ignored.
using OutputLineHandler = std::function<bool(OutputStreamId stream, std::string_view line,
                                             std::chrono::steady_clock::time_point at)>;

// When `run` returns.
struct RunUntil {
  // The child's exit (it is reaped, and a request still pending was tried once more), else the
  // end of both output pipes (it is not).
  bool exit = true;
  // Passing it ends a child still running as `deadline_passed`.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Asked about every slice (at most 50 ms apart); true ends a running child as `stopped`.
  std::function<bool()> stop_requested;
  // Called once a slice (at most 50 ms apart while `stop_requested` is set), before the stop is
  // asked about, for a caller that keeps something fresh while the child runs (a record of until
  // when its group was seen its own).
  std::function<void()> tick;
  // Once the child exited, how long a pipe something it left behind still holds open may keep
  // `run` going; none: until the deadline (or the pipes' end without one). Without `exit` it
  // has the exit watched too (the child is reaped, and one that cannot be waited for counts as
  // exited, its `wait_error` kept): once the linger passed, the run ends as `exited` with the
  // pipes it waits for still open. The linger counts from the exit, also in a later run.
  std::optional<std::chrono::milliseconds> linger_after_exit;
  // Without `exit`: the end of standard output alone ends the run as `output_closed`, whatever
  // standard error and the request still hold (for a reader whose answer is standard output).
  bool out_end = false;
};

// Why `run` returned. Only `run` decides; the child is never stopped by it.
enum class StreamEnd {
  exited,           // the child exited and was reaped (see the linger); its pipes may still be open
  output_closed,    // the output pipes ended (when not waiting for the exit)
  deadline_passed,  // the deadline passed while the child ran
  stopped,          // the stop request was raised while the child ran
  line_ended,       // the line handler ended the run
  line_too_long,    // a line passed the line bound (`overlong` names its stream)
  request_failed,   // writing the request failed, with `request_error_ends` set
  wait_failed,      // the child's state could not be asked for (`wait_error` says why)
};

// How `stop` ends a child.
struct StopSteps {
  // How long the child may take to exit on its own (its output closed, say) before any signal.
  std::chrono::milliseconds own_exit{0};
  // SIGTERM and at most this long for the child to exit (none: SIGKILL at once).
  std::optional<std::chrono::milliseconds> term_grace;
  // SIGTERM reaches the child alone, which then stops what it started itself; SIGKILL still
  // reaches its whole group.
  bool term_child_only = false;
};

// One started child (standard output and error piped) from its first byte to its reaping. The
// caller composes the steps: `run` until something ends it, then `stop` and `drain` as the
// caller's rules say. Lines reach the handler as they arrive, so a reader fed line by line
// never needs the whole capture. The captured bytes are kept whole unless an output cap is set.
// A read that fails ends its stream as its end would (the unterminated tail still reaches the
// handler) and is kept in `read_error`, for callers to whom a cut-short output is a failure.
// Dropping it kills the child's group and reaps it (as `ChildProcess` does).
class StreamingChild {
 public:
  explicit StreamingChild(ChildProcess child, SignalScope scope = SignalScope::group);

  ChildProcess& process() { return child_; }
  SignalScope scope() const { return scope_; }

  void set_line_handler(OutputLineHandler handler, LineStreams streams = LineStreams::both) {
    on_line_ = std::move(handler);
    err_.to_handler = streams == LineStreams::both;
  }
  // A line longer than `max_line` bytes (its '\n' not counted) never reaches the handler: it
  // ends `run` as `line_too_long`, and the rest of that stream is read and dropped. Without a
  // bound, a stream without line ends is held whole until it ends.
  void set_line_limit(std::optional<std::size_t> max_line);
  // Each captured stream keeps at most `cap` bytes; the rest is read and dropped, and the
  // stream is flagged cut. Lines still reach the handler whole.
  void set_output_cap(std::optional<std::size_t> cap) { output_cap_ = cap; }
  // `stream` keeps its head and tail in `capture` instead, whatever the output cap.
  void set_head_tail_capture(OutputStreamId stream, BoundedCapture capture) {
    side(stream).bounded.emplace(std::move(capture));
  }
  // `bytes` are written to the piped standard input inside the loop that drains the output, so
  // a child that prints much before it reads never stalls either side. The input is closed once
  // written (at once for no bytes) unless `keep_open`. A failed write gives up the input and is
  // kept in `stdin_error`; with `error_ends` it also ends `run` as `request_failed`.
  void set_request(std::string bytes, bool keep_open = false, bool error_ends = false);

  // Reads, writes and watches until `until` is met. Refused only when polling fails.
  FsResult<StreamEnd> run(const RunUntil& until);

  // Reads until both pipes end or `limit` passes (none: until they end).
  FsResult<void> drain(std::optional<std::chrono::milliseconds> limit);

  // Stops the child: the steps' wait for it to exit on its own, SIGTERM (with SIGCONT, so that a
  // stopped child can act on it) and at most the grace for it to exit, then SIGKILL; the group
  // gets SIGKILL also when the child had exited, so whatever it left behind dies with it. Closes
  // its input and reaps it. Errors along the way are ignored, but a reaping that fails is kept in
  // `wait_error`.
  // `tick`, when given, is called on every slice (at most 50 ms apart) of the waits for the child,
  // as `RunUntil`'s is.
  void stop(const StopSteps& steps, const std::function<void()>& tick = {});
  void stop(std::optional<std::chrono::milliseconds> term_grace,
            const std::function<void()>& tick = {}) {
    stop(StopSteps{.term_grace = term_grace}, tick);
  }

  // Stops reading `stream`: the child sees its reader gone on its next write.
  void close_output(OutputStreamId stream) { side(stream).fd.reset(); }

  bool reaped() const { return child_.raw_status().has_value(); }
  std::optional<int> raw_status() const { return child_.raw_status(); }
  bool output_open() const { return out_.fd.valid() || err_.fd.valid(); }

  // The bytes a stream kept whole or up to the output cap (none under a head-and-tail capture).
  const std::string& captured(OutputStreamId stream) const { return side(stream).kept; }
  // The stream's capture: its bytes, or its head and tail with the marker between them.
  std::string take_captured(OutputStreamId stream);
  bool cut(OutputStreamId stream) const;
  // The stream whose line passed the line bound, if one did.
  std::optional<OutputStreamId> overlong() const;
  const std::optional<FsError>& stdin_error() const { return stdin_error_; }
  // Why reading `stream` ended early, if a read failed.
  const std::optional<FsError>& read_error(OutputStreamId stream) const {
    return side(stream).read_error;
  }
  // Why the last wait for the child failed (`run`'s `wait_failed`, or `stop`'s reaping).
  const std::optional<FsError>& wait_error() const { return wait_error_; }

  // Gives the child back (its output pipes stay here), for a caller that goes on with it alone.
  ChildProcess release_process() { return std::move(child_); }

 private:
  struct Side {
    OutputStreamId id;
    UniqueFd fd;
    std::string kept;
    bool cut = false;
    LineSplitter lines;
    std::optional<BoundedCapture> bounded;
    bool to_handler = true;
    std::optional<FsError> read_error;
  };
  struct PollResult {
    bool line_ended = false;
    bool line_too_long = false;
    bool request_failed = false;
  };
  const Side& side(OutputStreamId id) const { return id == OutputStreamId::out ? out_ : err_; }
  Side& side(OutputStreamId id) { return id == OutputStreamId::out ? out_ : err_; }
  bool request_pending() { return child_.stdin_pipe().valid() && written_ < request_.size(); }
  bool deliver(Side& side, std::string_view piece, bool at_end);
  bool read_side(Side& side);
  bool write_request();
  FsResult<PollResult> poll_once(std::optional<std::chrono::milliseconds> wait, bool with_request,
                                 bool with_exit);
  // Waits at most `limit` for the child to exit, in slices, calling `tick` on each.
  void wait_ticking(std::chrono::milliseconds limit, const std::function<void()>& tick);

  ChildProcess child_;
  SignalScope scope_;
  pid_t pid_;  // kept past the reaping: a stop still reaches what the child left in its group
  Side out_{OutputStreamId::out, {}, {}, false, {}, {}, true, {}};
  Side err_{OutputStreamId::err, {}, {}, false, {}, {}, true, {}};
  OutputLineHandler on_line_;
  std::optional<std::size_t> output_cap_;
  std::string request_;
  std::size_t written_ = 0;  // of `request_`; all of it once the input was given up
  bool keep_stdin_open_ = false;
  bool request_error_ends_ = false;
  std::optional<FsError> stdin_error_;
  std::optional<FsError> wait_error_;
  // When `run` saw the child exit (or found it could not be waited for).
  std::optional<std::chrono::steady_clock::time_point> seen_exit_;
  // Where each read lands, made on the first read: too large for the stack of every thread.
  std::vector<char> read_block_;
};

// How long and how much `exchange_with_child` feeds and drains.
struct ExchangeLimits {
  // Once it passes, the child's group is killed and its input given up; output is still read
  // to its end.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Each captured stream keeps at most this many bytes; the rest is read and dropped.
  std::optional<std::size_t> output_cap;
  // A failed write to standard input ends the exchange at once (for callers to whom the input
  // is the whole point); otherwise the input is given up and the output still drained.
  bool stdin_error_ends = false;
};

// What feeding and draining a started child's pipes came to.
struct PipeExchange {
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::optional<FsError> stdin_error;  // the write to standard input failed (EPIPE: it went away)
  bool timed_out = false;
  bool stdout_cut = false;
  bool stderr_cut = false;
};

// The streaming child's request-and-reply mode: writes `stdin_bytes` to the child's piped
// standard input and closes it once written (at once when there is nothing to write), while
// reading its piped standard output and error to their ends, all in one poll loop: a child
// that writes much before it reads its input never stalls either side. Does not wait for the
// child. Refused when polling fails, and with the system's error when reading an output failed
// (standard output's first).
FsResult<PipeExchange> exchange_with_child(ChildProcess& child, std::string_view stdin_bytes,
                                           const ExchangeLimits& limits = {});

}  // namespace base
