#pragma once

// What the driver says to a harness server and how it reads the answers: the two route
// families, their JSON bodies, the ids taken from answers and the event-stream payloads.
// Pure construction and parsing; the exchanges run through the HTTP client.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/json.hpp"
#include "driver/domain/control/http_request.hpp"
#include "driver/domain/control/server_session_handle.hpp"
#include "driver/domain/turn/usage.hpp"

namespace bridlewick {

// Session routes under "/api" (opencode-http) or workspace routes under "/v1/workspaces"
// (crush-http).
enum class ServerApi { Session, Workspace };

// The server a turn talks to and the session it opened there.
struct ServerSession {
  ServerEndpoint endpoint;
  ServerSessionHandle handle;
  const std::string& session_id() const;
};

// An id the driver may put into a path: 1..128 ASCII letters, digits, ".", "_" or "-", not
// dots alone. The refusal names the id.
std::expected<std::string, std::string> check_event_id(std::string_view id);

// A version-4-shaped id stable for one process and harness.
std::string server_client_id(std::string_view harness_id, std::uint32_t pid);

HttpRequest health_request(ServerApi api);
HttpRequest open_session_request(
    ServerApi api, std::string_view working_directory,
    const std::optional<std::pair<std::string, std::string>>& provider_model,
    std::string_view client_id, bool yolo);
// Session routes only: the turn's folder as the server sees it. Asking has opencode read that
// folder's configuration (its model, its provider's address) now: it reads it lazily, and a step
// that starts before it did runs on the server's default model and address.
HttpRequest location_request(std::string_view working_directory);
HttpRequest create_session_request(const WorkspaceHandle& handle);
HttpRequest skip_permissions_request(const WorkspaceHandle& handle);
HttpRequest events_request(const ServerSessionHandle& handle);
HttpRequest prompt_request(const ServerSessionHandle& handle, std::string_view prompt);
HttpRequest interrupt_request(const ServerSessionHandle& handle);
// Session routes only: the sessions the server is running a turn of, its word on whether an
// interrupted turn has stopped.
HttpRequest active_sessions_request();
// Whether that answer names the session (a turn of it still runs); none when the answer is not
// such a list.
std::optional<bool> session_runs_a_turn(std::string_view body, std::string_view session_id);

// The id of an answer: its "data" object's "id" when "data" is present, else the top level's.
std::optional<std::string> session_id_from_answer(std::string_view body);

struct PermissionRequestEvent {
  std::string request_id;
  std::optional<std::string> session_id;
  base::Json data;
};
// The session an event names, when it names one that passes the id check: a shared server
// reports every session's events on one stream, and a turn follows only its own.
struct PromptAdmittedEvent {
  std::optional<std::string> session_id;
};
// A text of the session's turn told whole (its end), or a piece of one as it streams (a delta):
// `text_id` names the text (its message and its place in it) when the server does, so that the
// whole text replaces the pieces it came in, and the pieces stand when no end follows.
struct TextEvent {
  std::string text;
  std::optional<std::string> session_id;
  std::optional<std::string> text_id;
};
struct TextDeltaEvent {
  std::string delta;
  std::optional<std::string> session_id;
  std::optional<std::string> text_id;
};
// The session's turn is over; `failure` holds the harness's own sentence when it ended failed.
// `by_step`: told by the end of the turn's last step, which only a step the turn started can
// give (an interrupted turn's step may end after the next prompt was admitted); else the session
// as a whole has nothing left to do.
// `usage`: what the step that told it was billed, when it said; `usage_refused` the figures it
// gave that can be no count or cost, in words.
struct TurnFinishedEvent {
  std::optional<std::string> session_id;
  std::optional<std::string> failure;
  bool by_step = false;
  std::optional<Usage> usage;
  std::vector<std::string> usage_refused;
};
// A step of the session's turn ended asking for the next (its tool calls), billed `usage`.
struct StepEndedEvent {
  std::optional<std::string> session_id;
  std::optional<Usage> usage;
  std::vector<std::string> usage_refused;
};
// A step of the session's turn began (a model call and the tool calls it asks for).
struct StepStartedEvent {
  std::optional<std::string> session_id;
};
// The session routes' stream is live: opencode says so first on every subscription, and what its
// sessions did before it is not on the stream.
struct SubscribedEvent {};
struct IgnoredEvent {};
using ServerEvent = std::variant<PermissionRequestEvent, PromptAdmittedEvent, TextEvent,
                                 TextDeltaEvent, TurnFinishedEvent, StepStartedEvent,
                                 StepEndedEvent, SubscribedEvent, IgnoredEvent>;

ServerEvent parse_server_event(std::string_view payload, ServerApi api);

// The text of a server turn as its events tell it, its texts in the order they began, joined with
// nothing between: a text told whole replaces the pieces it streamed in, and the pieces of a text
// whose end never came (a turn stopped mid-answer) stand.
struct ServerTurnText {
  struct Piece {
    std::optional<std::string> text_id;
    std::string text;
    bool whole = false;
  };
  std::vector<Piece> pieces;

  void add(const TextEvent& event);
  void add(const TextDeltaEvent& event);
  std::string joined() const;
};

// Whether an event belongs to the session of `handle`: events naming no session do.
bool event_is_for_session(const ServerEvent& event, const ServerSessionHandle& handle);

// None only for a session-route request of another session.
std::optional<HttpRequest> permission_answer_request(const ServerSessionHandle& handle,
                                                     const PermissionRequestEvent& request,
                                                     bool deny);

}  // namespace bridlewick
