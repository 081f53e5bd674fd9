/*
 * Runs the harness driver's `interrupt` command for one address and translates the result into an
 * InterruptOutcome. interrupt_arguments builds the command line, the child's output is captured,
 * and read_response_wire decides whether its standard output is a usable answer.
 */
#include "app/verbs/interrupt_request.hpp"

#include <fmt/format.h>

#include "base/proc/child_process.hpp"
#include "base/text/utf8.hpp"
#include "app/verbs/interrupt_reply.hpp"

namespace tessaloom {

std::vector<std::string> interrupt_arguments(const Address& address,
                                             const std::optional<std::string>& input) {
  std::vector<std::string> args{"interrupt", "--session", address.session};
  if (address.session_dir) {
    args.push_back("--session-dir");
    args.push_back(address.session_dir->string());
  }
  args.push_back("--cwd");
  args.push_back(address.cwd.string());
  args.push_back("--format");
  args.push_back("json");
  args.push_back("--compact");
  if (input) {
    args.push_back("--input");
    args.push_back(*input);
  }
  return args;
}

InterruptOutcome request_interrupt(std::string_view program, const Address& address,
                                   const std::optional<std::string>& input) {
  base::ChildSpec spec;
  spec.program = std::string(program);
  spec.args = interrupt_arguments(address, input);
  spec.stdin_mode = base::ChildStdio::null;
  spec.stdout_mode = base::ChildStdio::pipe;
  spec.stderr_mode = base::ChildStdio::pipe;
  auto run = base::run_captured(std::move(spec));
  if (!run) {
    return interrupt_outcome::Failed{
        fmt::format("cannot run `{} interrupt`: {}. Is bridlewick installed and on PATH?", program,
                    run.error().text)};
  }
  // Lossy decoding lets the driver's error output be quoted in a message even when it is not valid
  // UTF-8.
  const std::string stderr_text(base::trim_white_space(base::utf8_lossy(run->stderr_bytes)));
  auto frame = read_response_wire(run->stdout_bytes);
  if (!frame) {
    // The exit status matters only when no frame could be read. A driver that ends with status 2
    // but prints a valid refusal still gives NotDelivered, through the last line.
    if (run->status.exited_with(2)) return interrupt_outcome::InputRefused{stderr_text};
    return interrupt_outcome::Failed{
        fmt::format("`{} interrupt` answered nothing this build could read ({}); its standard "
                    "error said: {}",
                    program, frame.error(), stderr_text)};
  }
  if (frame->ok) return interrupt_outcome::Delivered{};
  // Dereferencing the reason relies on read_response_wire, which rejects a refused frame without
  // one. The text comes from this program's own table; the frame's `error` is not passed on.
  return interrupt_outcome::NotDelivered{std::string(refusal_reason_text(*frame->reason))};
}

}  // namespace tessaloom
