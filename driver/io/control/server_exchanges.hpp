#pragma once

// The single exchanges of a server-backed turn with its harness server: the interrupt a
// control request sends, and the opening of the turn's session.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "driver/domain/control/control_io_error.hpp"
#include "driver/domain/control/server_api.hpp"

namespace bridlewick {

// The session's interrupt route; a status outside 200..299 is the error
// "the control server refused the interrupt ({}): {}".
ControlIoResult<void> post_server_interrupt(const ServerSession& session);

// How asking a server to read the turn's folder ended without an error.
enum class LocationRead { Read, Stopped };

// Has an opencode server read the turn's folder before the turn's session is opened or prompted.
// The wait for its answer is at most `bound` and ends as soon as `stop_requested` says so
// (Stopped); a status outside 200..299, a closed or unreadable answer, or no answer within the
// bound is the error.
ControlIoResult<LocationRead> load_server_location(const ServerAddress& address,
                                                   std::string_view working_directory,
                                                   std::chrono::nanoseconds bound,
                                                   const std::function<bool()>& stop_requested);

// Opens the turn's session (60-second exchanges): the session route, or the workspace, its
// session and, when the mode does not stop for approval, the skip-permissions posture. A stop
// (`stop_requested`) ends each wait for an answer at once, as the error of Kind::Stopped.
ControlIoResult<ServerSession> open_server_session(
    ServerApi api, const ServerAddress& address, std::string_view working_directory,
    bool stops_for_approval, std::string_view client_id,
    const std::optional<std::pair<std::string, std::string>>& provider_model,
    const std::function<bool()>& stop_requested = {});

}  // namespace bridlewick
