#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "driver/domain/history/warning_sink.hpp"
#include "driver/domain/runner/settings_checks.hpp"
#include "driver/io/history/held_session.hpp"

namespace bridlewick {

struct FileConfig;

// What the checks settled: the control mechanism of a controlled run, the session binding and,
// for a run that takes a turn on a named session, the session held until the run is over.
struct ValidatedSettings {
  std::optional<ControlMechanism> control;
  std::optional<SessionBinding> binding;
  HeldSession session_lock;
};

// The session settings validate_session reads besides the shape. `hold` asks for the session's
// lock (a run that takes a turn; not a dry run), waiting at most `wait` for another turn.
struct SessionRequest {
  std::optional<std::string> session;
  std::optional<std::filesystem::path> session_dir;
  std::filesystem::path cwd;
  bool hold = false;
  std::chrono::seconds wait = kDefaultSessionWait;
  std::function<bool()> stop;  // true gives up the wait (none: it runs its length)
};

// Binds a named session to one identity: a new session on the single (or, in a chain, the
// first capable) identity, a recorded one on the identity it was created on. The session belongs
// to the working directory's canonical path; only a record of that project is read. A name
// beyond ASCII without a record of its own continues the record an older bridlewick kept for it
// under its earlier slug, but never one this bridlewick keeps for a name of its own (it then
// starts its own conversation, said once on `warn`). With `held` given and the request's `hold`
// set, the session's lock is taken before its record is read and handed over there (its folders
// are then made), and, while the conversation is also the earlier slug's record's, that slug's
// lock too, by the same wait; otherwise nothing is written. A warning for a new session under a
// mechanism that cannot resume goes to `warn`.
DriverResult<std::optional<SessionBinding>> validate_session(
    const SessionRequest& request, const RunShape& shape, std::optional<ControlMechanism> control,
    const WarningSink& warn = warn_to_stderr, HeldSession* held = nullptr);

// Every check in the order the run makes them; the first failure ends the run before any
// child, history file, session record or control socket exists (a session's lock may).
DriverResult<ValidatedSettings> validate_run_settings(const RunShape& shape,
                                                      const SessionRequest& session,
                                                      const FileConfig& config,
                                                      const WarningSink& warn = warn_to_stderr);

}  // namespace bridlewick
