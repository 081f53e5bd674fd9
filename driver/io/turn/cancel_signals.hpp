#pragma once

#include <sys/types.h>

#include <expected>

#include "driver/domain/errors/driver_error.hpp"
#include "driver/domain/history/warning_sink.hpp"

namespace bridlewick {

// The process-wide cancellation flag: raised by the first SIGINT or SIGTERM once the handlers
// are installed, never cleared. Every wait slice and fan-out worker reads it.
bool cancel_requested();

// The number of the signal that raised the flag (SIGINT or SIGTERM), 0 while none has: a run it
// ended exits with 128 plus it, as a process that signal killed would.
int cancel_signal();

// Installs the restartable SIGINT, then SIGTERM handler. The first signal raises the flag; a
// second one sends SIGKILL to every harness child still registered below and then ends the
// process at once with 128 plus the first signal's number. The first failure is returned
// (SIGTERM is then not installed).
std::expected<void, base::FsError> install_cancel_handlers();

// The run's installation: only when the caller owns the whole process and asked for it, and
// never for a dry run. A failure is a warning on standard error; the run goes on.
void install_cancel_handlers_if_asked(bool asked, bool dry_run,
                                      const WarningSink& warn = warn_to_stderr);

// Harness children a second signal must kill before the process ends: a process-group id
// (negative, as kill() takes it) or a process id. The table is fixed-size and lock-free so the
// handler can walk it; a child that finds no free slot is simply not killed on exit.
void register_live_child(pid_t target);
void unregister_live_child(pid_t target);

// For tests: raises the flag as the handler would, without counting a signal.
void raise_cancel_for_testing();
void reset_cancel_for_testing();

}  // namespace bridlewick
