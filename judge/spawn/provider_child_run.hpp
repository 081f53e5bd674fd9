#pragma once

// One provider child from its start to its end, the one way the judging layer runs another
// program for a provider: started through the host's hook, its request written while both
// outputs drain, its standard output kept up to a bound or read line by line, the head and tail
// of its standard error, and its end: a short linger once it exited, or its stop as soon as the
// host asks for one, and its whole process group killed either way.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/proc/child_process.hpp"
#include "base/proc/streaming_child.hpp"
#include "judge/error/provider_error.hpp"
#include "judge/spawn/provider_spawn.hpp"

namespace vantorel {

// The most a provider child may print on standard output: a reply, a report, one streamed line.
// More fails the call.
inline constexpr std::size_t kProviderOutputLimit = std::size_t{64} << 20;

// "{who} printed more than 64 MiB of {what}": the bound's text for a child that passed it.
std::string output_limit_text(std::string_view who, std::string_view what);

// How a caller words what can go wrong with its child; each is a `Provider` error under the
// call's role word, without a failure kind unless said.
struct ChildRunWords {
  // The program could not be started (the caller gives it kind `Spawn`).
  StartFailure start_failed;
  // The whole message when a request is due and the child has no standard input.
  std::string no_input;
  // The whole message when standard output is to be read line by line and was not piped; empty
  // when the caller reads it whole.
  std::string no_output;
  // Put before the error of writing the request.
  std::string request_failed;
  // Put before what cut the child's run short: a failed read, poll or wait, or the host's stop
  // (kind `Cancelled`).
  std::string unfinished;
  // The whole message when standard output passed `kProviderOutputLimit` (kind `Protocol`).
  std::string over_limit;
};

// One call of a provider child as its caller describes it.
struct ProviderChildCall {
  std::string_view role;
  bool judge_side = true;
  // The program and its arguments; the standard streams are set here.
  base::ChildSpec command;
  // Written whole to standard input, which is then closed; none: standard input is the null
  // device.
  std::optional<std::string> request;
  // How a child that still runs when it must end is ended; its group gets SIGKILL last.
  base::StopSteps stop_steps;
  // How much of standard error is kept: its first and its last this many bytes.
  std::size_t stderr_head_tail = kQuotedOutputBytes;
  ChildRunWords words;
};

// What a child's run left once the child was reaped.
struct ProviderChildEnd {
  int raw_status = 0;        // as waitpid reported it
  std::string stdout_bytes;  // whole (at most the bound); empty when read line by line
  std::string stderr_bytes;  // whole, or its head and tail with the count left out between
  bool exited_zero() const;
};

// Receives each line of standard output as it arrives (its '\n' included; the unterminated tail
// when the output ends); true ends the reading there.
using ProviderLineHandler = std::function<bool(std::string_view line)>;

// A started provider child. Dropping it kills its group and reaps it.
class ProviderChild {
 public:
  // Starts the call's command through the provider's hook (whose record it leaves), standard
  // input piped for a request, both outputs piped.
  static std::expected<ProviderChild, ProviderError> start(SpawnState& spawn,
                                                           ProviderChildCall call);

  // The request and reply: writes the request while both outputs drain, until the child exited
  // (and a short linger passed for a pipe something it left behind still holds), its output
  // passed the bound, or the host asked it to stop; then ends it and its group. A child that
  // could not be run to its end is the error, in the call's words.
  std::expected<ProviderChildEnd, ProviderError> reply();

  // The streamed form, in two steps: standard output read line by line (the request written
  // meanwhile) until it ends, the child exited and a short linger passed with something it left
  // still holding it (`exited`), the handler ends the reading, a line passes the bound
  // (`line_too_long`), writing the request fails (`request_failed`) or the host asks to stop
  // (`stopped`). Refused only when polling fails.
  base::FsResult<base::StreamEnd> read_lines(const ProviderLineHandler& on_line);
  // After the host's stop ended the reading: a child whose stop is SIGTERM to it alone (the
  // driver, which then stops its tool within the tool's grace and prints the stopped turn's
  // report) is sent it now, and its output is read on, line by line, until it ends or that grace
  // has passed, so that what the child says of the stopped turn reaches the handler. `finish` then
  // ends it with what is left of the grace.
  void read_lines_after_stop(const ProviderLineHandler& on_line);
  // Why reading standard output failed, if it did.
  const std::optional<base::FsError>& output_read_error() const {
    return child_.read_error(base::OutputStreamId::out);
  }
  // Then the child's end: it exits on its own (a short linger for what it left holding its
  // output) or, `cut_short`, has a moment for that before it is stopped; its group is killed
  // either way. The request's failure, a failed wait and the host's stop come first, in the
  // call's words.
  std::expected<ProviderChildEnd, ProviderError> finish(bool cut_short);

 private:
  ProviderChild(base::StreamingChild child, std::shared_ptr<SpawnHook> hook,
                ProviderChildCall call);

  bool host_stop() const { return hook_ && hook_->stop_requested(); }
  ProviderError failure(std::string message, std::optional<ProviderFailureKind> kind = {}) const;
  // Ends the child and its group after a run that ended as `ended` (the stop steps for a child
  // still running, SIGKILL for its group in any case), and reaps it.
  void end_child(const base::FsResult<base::StreamEnd>& ended);
  // The first of what went wrong, in the call's words, else what the child left.
  std::expected<ProviderChildEnd, ProviderError> settled();

  base::StreamingChild child_;
  std::shared_ptr<SpawnHook> hook_;
  std::string role_;
  base::StopSteps stop_steps_;
  ChildRunWords words_;
  std::optional<base::FsError> cut_off_;  // reading the reply failed (polling or a read)
  bool request_failed_ = false;
  std::optional<base::FsError> unfinished_;  // the child could not be waited for
  bool stopped_by_host_ = false;
  bool over_limit_ = false;
  // When read_lines_after_stop sent the child its SIGTERM.
  std::optional<std::chrono::steady_clock::time_point> term_sent_;
};

// Starts the call's child and runs it as `ProviderChild::reply` does.
std::expected<ProviderChildEnd, ProviderError> run_provider_child(SpawnState& spawn,
                                                                  ProviderChildCall call);

}  // namespace vantorel
