#pragma once

// `bridlewick interrupt`: the control socket's client. It finds the session's socket, sends
// one request and prints the one reply frame it gets, or a refusal frame of its own when
// nothing answers.

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "driver/io/history/run_history_open.hpp"

namespace bridlewick {

// The exit status of `bridlewick interrupt` when nothing took the request (no live turn, no such
// session); beside it the verb returns `bridlewick`'s own 0 and 2.
inline constexpr int kExitNotServed = 3;

struct InterruptCommandOptions {
  EnvLookup env = process_env;
  // How long to wait for the reply: a server turn's interrupt may take a minute itself.
  std::chrono::milliseconds reply_timeout{75000};
};

// The arguments after "interrupt": --session S, [--session-dir D], [--cwd D], [--format json],
// [--compact], [--input TEXT]. Writes one ResponseWire line to `out`; exit 0 when the
// interrupt was served, 3 when refused, 2 (with a message on `err`) for a refused command line.
int run_interrupt_command(std::span<const std::string_view> args, std::string& out,
                          std::string& err, const InterruptCommandOptions& options = {});

}  // namespace bridlewick
