#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "driver/domain/history/warning_sink.hpp"
#include "driver/domain/runner/settings_checks.hpp"

namespace bridlewick {

struct FileConfig;

// What the checks settled: the control mechanism of a controlled run and the session binding.
struct ValidatedSettings {
  std::optional<ControlMechanism> control;
  std::optional<SessionBinding> binding;
};

// The session settings validate_session reads besides the shape.
struct SessionRequest {
  std::optional<std::string> session;
  std::optional<std::filesystem::path> session_dir;
  std::filesystem::path cwd;
};

// Binds a named session to one identity: a new session on the single (or, in a chain, the
// first capable) identity, a recorded one on the identity it was created on. Reads the session
// record; writes nothing. A warning for a new session under a mechanism that cannot resume goes
// to standard error.
DriverResult<std::optional<SessionBinding>> validate_session(
    const SessionRequest& request, const RunShape& shape, std::optional<ControlMechanism> control,
    const WarningSink& warn = warn_to_stderr);

// Every check in the order the run makes them; the first failure ends the run before any
// child, history file, session record or control socket exists.
DriverResult<ValidatedSettings> validate_run_settings(const RunShape& shape,
                                                      const SessionRequest& session,
                                                      const FileConfig& config,
                                                      const WarningSink& warn = warn_to_stderr);

}  // namespace bridlewick
