// Routes, bodies and event payloads of the two harness-server families. Ids taken from a
// server are checked before they go into a path, so no id is ever percent-encoded.
#include "driver/domain/control/server_api.hpp"

#include <fmt/format.h>

#include "base/json/json_reader.hpp"
#include "base/json/json_writer.hpp"
#include "base/text/ascii.hpp"

namespace bridlewick {

namespace {

using base::Json;

// Builds the requests for two families of harness servers and turns their answers and events into
// typed values; it sends nothing itself. The kind of handle picks the family: a SessionHandle
// leads to "/api" routes, a WorkspaceHandle to "/v1" routes. A session is opened first, and the id
// from its answer then goes into the event, prompt and interrupt requests. parse_server_event
// reads what the stream brings, ServerTurnText collects the text, and permission_answer_request
// replies to permission events. Ids must pass check_event_id before they reach a path.
HttpRequest post(std::string path, const Json& body) {
  return HttpRequest{HttpMethod::Post, std::move(path), base::to_compact_json(body)};
}

// `sub_path` starts with its own slash, and the query is appended last, so it must not carry a
// query of its own. The ids are inserted as they are, so the handle must hold checked ones.
std::string workspace_path(const WorkspaceHandle& handle, std::string_view sub_path) {
  return fmt::format("/v1/workspaces/{}{}?client_id={}", handle.workspace_id, sub_path,
                     handle.client_id);
}

// A query value as RFC 3986 allows it: unreserved bytes stay, every other byte is %XX.
std::string query_escaped(std::string_view value) {
  std::string out;
  // An unsigned byte formats as exactly two hex digits, even above 127. "/a b" becomes "%2Fa%20b".
  for (unsigned char c : value) {
    if (base::is_ascii_alnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' ||
        c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

bool passes_event_id(const Json& value) {
  return value.is_string() && check_event_id(value.get_ref<const std::string&>()).has_value();
}

// A missing id and an unusable one both give none, and event_is_for_session then lets the event
// through as one that names no session.
std::optional<std::string> named_session(const Json& data, const char* key) {
  if (!data.is_object()) return std::nullopt;
  auto it = data.find(key);
  if (it == data.end() || !passes_event_id(*it)) return std::nullopt;
  return it->get<std::string>();
}

// The text an event's piece belongs to: its message's id and its place there ("textID"), when
// both are text.
std::optional<std::string> text_id_of(const Json& data) {
  // Joining both ids keeps pieces apart when two messages use the same place: "m1" with "t1" gives
  // "m1/t1", not the "m2/t1" of another message. Callers have checked that `data` is an object.
  auto message = data.find("assistantMessageID");
  auto text = data.find("textID");
  if (message == data.end() || text == data.end() || !message->is_string() || !text->is_string())
    return std::nullopt;
  return message->get<std::string>() + "/" + text->get<std::string>();
}

// What a failed step says of itself: its error's message, else its error as text.
std::string step_failure(const Json& data) {
  const Json* error = nullptr;
  if (data.is_object()) {
    if (auto it = data.find("error"); it != data.end()) error = &*it;
  }
  // Empty strings are passed over at each stage, so the caller always gets some text to show.
  if (error != nullptr && error->is_object()) {
    if (auto message = error->find("message");
        message != error->end() && message->is_string() && !message->get<std::string>().empty())
      return message->get<std::string>();
  }
  if (error != nullptr && error->is_string() && !error->get<std::string>().empty())
    return error->get<std::string>();
  return "the step failed and said no more";
}

// What a step says it was billed: its `tokens` (input, output, cache read and write) and its
// `cost`, each read only when it can be a count or a dollar figure; what cannot is said in
// `refused`.
std::optional<Usage> step_usage(const Json& data, std::vector<std::string>& refused) {
  Usage usage;
  auto count = [&](const Json& object, const char* key, std::optional<std::uint64_t>& out) {
    // An absent key leaves its figure unset rather than zero, so a step that reported nothing
    // stays distinct from one that reported 0.
    if (auto it = object.find(key); it != object.end()) out = count_figure(*it, key, refused);
  };
  if (auto tokens = data.find("tokens"); tokens != data.end() && tokens->is_object()) {
    count(*tokens, "input", usage.input_tokens);
    count(*tokens, "output", usage.output_tokens);
    if (auto cache = tokens->find("cache"); cache != tokens->end() && cache->is_object()) {
      count(*cache, "read", usage.cache_read_tokens);
      count(*cache, "write", usage.cache_write_tokens);
    }
  }
  if (auto cost = data.find("cost"); cost != data.end())
    usage.cost_usd = cost_figure(*cost, "cost", refused);
  // With no figure read, the result is none instead of an empty usage. `refused` may still hold
  // entries in that case, so callers pass it on separately.
  if (usage == Usage{}) return std::nullopt;
  return usage;
}

}  // namespace

bool event_is_for_session(const ServerEvent& event, const ServerSessionHandle& handle) {
  const std::string& own = std::holds_alternative<SessionHandle>(handle)
                               ? std::get<SessionHandle>(handle).session_id
                               : std::get<WorkspaceHandle>(handle).session_id;
  return std::visit(
      [&](const auto& e) {
        // The `requires` test is settled at compile time for each event type. Types without a
        // session id belong to every session, as do events whose id is unset; only an event naming
        // another session is turned away.
        if constexpr (requires { e.session_id; }) return !e.session_id || *e.session_id == own;
        return true;
      },
      event);
}

// The reference leads into `handle`, so it must not be kept beyond this object or past a new
// handle.
const std::string& ServerSession::session_id() const {
  if (const auto* session = std::get_if<SessionHandle>(&handle)) return session->session_id;
  return std::get<WorkspaceHandle>(handle).session_id;
}

std::expected<std::string, std::string> check_event_id(std::string_view id) {
  if (id.empty() || id.size() > 128)
    return std::unexpected(
        fmt::format("`{}` is not a usable id (empty or over 128 characters)", id));
  // "." and ".." consist of allowed characters, yet as path segments they mean the current and the
  // parent directory, so the request would reach another route. A name such as "a..b" passes,
  // since one other character is enough.
  bool dots_only = true;
  for (char c : id) {
    if (!(base::is_ascii_alnum(c) || c == '.' || c == '_' || c == '-'))
      return std::unexpected(fmt::format("`{}` carries characters no id may put in a path", id));
    if (c != '.') dots_only = false;
  }
  if (dots_only)
    return std::unexpected(fmt::format("`{}` traverses rather than names a resource", id));
  return std::string(id);
}

// The same harness id and pid give the same client id each time, so it can be worked out again
// instead of stored.
std::string server_client_id(std::string_view harness_id, std::uint32_t pid) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  auto mix = [&](unsigned char byte) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  };
  for (unsigned char c : harness_id) mix(c);
  // The pid goes in lowest byte first by shifting, which does not depend on the machine's byte
  // order: 258 is mixed as 2, 1, 0, 0.
  for (int i = 0; i < 4; ++i) mix(static_cast<unsigned char>((pid >> (8 * i)) & 0xff));
  // The groups have the 8-4-4-4-12 digits of a UUID, with a fixed 4 and 8 at the version and
  // variant places. The masks keep each group to its width; the last group repeats the low 48
  // bits, parts of which also stand in the middle groups.
  return fmt::format("{:08x}-{:04x}-4{:03x}-8{:03x}-{:012x}", hash >> 32, (hash >> 16) & 0xffff,
                     hash & 0xfff, (hash >> 12) & 0xfff, hash & 0xffffffffffffULL);
}

HttpRequest health_request(ServerApi api) {
  return HttpRequest{HttpMethod::Get, api == ServerApi::Session ? "/api/app" : "/v1/health",
                     std::nullopt};
}

HttpRequest open_session_request(
    ServerApi api, std::string_view working_directory,
    const std::optional<std::pair<std::string, std::string>>& provider_model,
    std::string_view client_id, bool yolo) {
  Json body = Json::object();
  // The session family is told only the directory and, if given, the model; the client id and
  // `yolo` go only to the workspace family, which in turn is not told the model here.
  if (api == ServerApi::Session) {
    body["location"] = {{"directory", working_directory}};
    if (provider_model)
      body["model"] = {{"providerID", provider_model->first}, {"id", provider_model->second}};
    return post("/api/session", body);
  }
  body["client_id"] = client_id;
  body["path"] = working_directory;
  body["yolo"] = yolo;
  return post("/v1/workspaces", body);
}

// %5B and %5D are the brackets of `location[directory]`. The directory is free text rather than a
// checked id, so it is escaped: "/srv/x" is sent as "%2Fsrv%2Fx".
HttpRequest location_request(std::string_view working_directory) {
  return HttpRequest{HttpMethod::Get,
                     "/api/location?location%5Bdirectory%5D=" + query_escaped(working_directory),
                     std::nullopt};
}

HttpRequest create_session_request(const WorkspaceHandle& handle) {
  return post(workspace_path(handle, "/sessions"), Json{{"title", "bridlewick"}});
}

HttpRequest skip_permissions_request(const WorkspaceHandle& handle) {
  return post(workspace_path(handle, "/permissions/skip"), Json{{"skip", true}});
}

// Neither path names a session, so the stream may carry events of others; event_is_for_session
// sorts those out.
HttpRequest events_request(const ServerSessionHandle& handle) {
  if (std::holds_alternative<SessionHandle>(handle))
    return HttpRequest{HttpMethod::Get, "/api/event", std::nullopt};
  return HttpRequest{HttpMethod::Get, workspace_path(std::get<WorkspaceHandle>(handle), "/events"),
                     std::nullopt};
}

// The session family takes the session id in the path, the workspace family in the body beside the
// prompt.
HttpRequest prompt_request(const ServerSessionHandle& handle, std::string_view prompt) {
  if (const auto* session = std::get_if<SessionHandle>(&handle)) {
    return post(fmt::format("/api/session/{}/prompt", session->session_id),
                Json{{"prompt", {{"text", prompt}}}});
  }
  const auto& workspace = std::get<WorkspaceHandle>(handle);
  Json body = Json::object();
  body["prompt"] = prompt;
  body["session_id"] = workspace.session_id;
  return post(workspace_path(workspace, "/agent"), body);
}

HttpRequest interrupt_request(const ServerSessionHandle& handle) {
  if (const auto* session = std::get_if<SessionHandle>(&handle)) {
    return post(fmt::format("/api/session/{}/interrupt", session->session_id), Json::object());
  }
  const auto& workspace = std::get<WorkspaceHandle>(handle);
  return post(
      workspace_path(workspace, fmt::format("/agent/sessions/{}/cancel", workspace.session_id)),
      Json::object());
}

HttpRequest active_sessions_request() {
  return HttpRequest{HttpMethod::Get, "/api/session/active", std::nullopt};
}

// None means that the answer could not be read, which is not the same as false. Sessions are the
// keys of `data`: with {"data":{"s1":{}}}, "s1" gives true and "s2" gives false.
std::optional<bool> session_runs_a_turn(std::string_view body, std::string_view session_id) {
  auto parsed = base::parse_json(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto data = parsed->find("data");
  if (data == parsed->end() || !data->is_object()) return std::nullopt;
  return data->contains(std::string(session_id));
}

std::optional<std::string> session_id_from_answer(std::string_view body) {
  auto parsed = base::parse_json(body);
  if (!parsed) return std::nullopt;
  const Json* at = &*parsed;
  if (at->is_object()) {
    // Accepts both {"data":{"id":"s1"}} and {"id":"s1"}. Once `data` is present only it is
    // searched, so an outer `id` beside it does not count.
    if (auto data = at->find("data"); data != at->end()) at = &*data;
  }
  if (!at->is_object()) return std::nullopt;
  auto id = at->find("id");
  if (id == at->end() || !passes_event_id(*id)) return std::nullopt;
  return id->get<std::string>();
}

// Payloads that cannot be read and types that are not known become IgnoredEvent, never an error,
// so one odd event does not end the stream's reading. The two families use different type names
// and nesting, so `api` must match the server.
ServerEvent parse_server_event(std::string_view payload, ServerApi api) {
  auto parsed = base::parse_json(payload);
  if (!parsed || !parsed->is_object()) return IgnoredEvent{};
  const Json& event = *parsed;
  auto type_it = event.find("type");
  if (type_it == event.end() || !type_it->is_string()) return IgnoredEvent{};
  const std::string& type = type_it->get_ref<const std::string&>();
  // Stays JSON null when the event carries no data. Events that need no details are still reported
  // then, while the branches that look inside test for an object first.
  Json data;
  if (api == ServerApi::Session) {
    if (auto it = event.find("data"); it != event.end()) data = *it;
    const std::optional<std::string> named = named_session(data, "sessionID");
    if (type == "permission" || type.starts_with("permission.")) {
      if (!data.is_object()) return IgnoredEvent{};
      // Either key may hold the request's id. It later becomes part of the reply's path, so an
      // event without a usable one is ignored.
      auto id = data.find("id");
      if (id == data.end()) id = data.find("requestID");
      if (id == data.end() || !passes_event_id(*id)) return IgnoredEvent{};
      std::optional<std::string> session_id;
      if (auto sid = data.find("sessionID"); sid != data.end()) {
        // A session id that is present but unusable drops the whole event; treated as absent, it
        // would let the request pass for one of our own session.
        if (!passes_event_id(*sid)) return IgnoredEvent{};
        session_id = sid->get<std::string>();
      }
      return PermissionRequestEvent{id->get<std::string>(), session_id, data};
    }
    if (type == "session.idle")
      return TurnFinishedEvent{named, std::nullopt, false, std::nullopt, {}};
    if (type == "session.next.step.started") return StepStartedEvent{named};
    // A turn is a run of steps, each asking for the next by ending in tool calls: the step that
    // ends any other way ends the turn, and the server says nothing more (no session.idle).
    if (type == "session.next.step.ended") {
      if (!data.is_object()) return IgnoredEvent{};
      std::vector<std::string> refused;
      std::optional<Usage> usage = step_usage(data, refused);
      // Only a readable reason other than "tool-calls" ends the turn: "stop" finishes it, while a
      // missing `finish` counts as a step with more to follow. The usage travels with either
      // event.
      auto finish = data.find("finish");
      if (finish == data.end() || !finish->is_string() || *finish == "tool-calls")
        return StepEndedEvent{named, std::move(usage), std::move(refused)};
      return TurnFinishedEvent{named, std::nullopt, true, std::move(usage), std::move(refused)};
    }
    if (type == "session.next.step.failed") {
      // A failure ends the turn even when its data is no object; the usage is then none and
      // step_failure supplies its fallback text.
      std::vector<std::string> refused;
      std::optional<Usage> usage;
      if (data.is_object()) usage = step_usage(data, refused);
      return TurnFinishedEvent{named, step_failure(data), true, std::move(usage),
                               std::move(refused)};
    }
    if (type == "session.next.text.ended") {
      if (data.is_object()) {
        // This carries a piece's full text, while a delta carries only an addition. Both use
        // text_id_of, so ServerTurnText can match them.
        if (auto text = data.find("text"); text != data.end() && text->is_string())
          return TextEvent{text->get<std::string>(), named, text_id_of(data)};
      }
      return IgnoredEvent{};
    }
    if (type == "session.next.text.delta") {
      if (data.is_object()) {
        if (auto delta = data.find("delta"); delta != data.end() && delta->is_string())
          return TextDeltaEvent{delta->get<std::string>(), named, text_id_of(data)};
      }
      return IgnoredEvent{};
    }
    if (type == "session.next.prompt.admitted") return PromptAdmittedEvent{named};
    if (type == "server.connected") return SubscribedEvent{};
    return IgnoredEvent{};
  }
  // The details lie two levels down, as in {"type":"message","payload":{"payload":{...}}}. If
  // either level is missing, `data` stays null and the event names no session.
  if (auto outer = event.find("payload"); outer != event.end() && outer->is_object()) {
    if (auto inner = outer->find("payload"); inner != outer->end()) data = *inner;
  }
  const std::optional<std::string> named = named_session(data, "session_id");
  if (type == "message") return PromptAdmittedEvent{named};
  if (type == "run_complete")
    return TurnFinishedEvent{named, std::nullopt, false, std::nullopt, {}};
  if (type == "permission_request") {
    if (!data.is_object()) return IgnoredEvent{};
    auto id = data.find("id");
    if (id == data.end() || !passes_event_id(*id)) return IgnoredEvent{};
    std::optional<std::string> session_id;
    // Unlike in the other family, an unusable session id is left unset here and the request is
    // kept.
    if (auto sid = data.find("session_id"); sid != data.end() && passes_event_id(*sid))
      session_id = sid->get<std::string>();
    return PermissionRequestEvent{id->get<std::string>(), session_id, data};
  }
  return IgnoredEvent{};
}

// The full text replaces the deltas gathered under its id and keeps their place in the order.
// After "He" and "llo" for "m1/t1", a full "Hello" leaves one piece, not "HelloHello". With no
// open piece of that id, it is appended.
void ServerTurnText::add(const TextEvent& event) {
  if (event.text_id) {
    for (Piece& piece : pieces) {
      if (!piece.whole && piece.text_id == event.text_id) {
        piece.text = event.text;
        piece.whole = true;
        return;
      }
    }
  }
  pieces.push_back(Piece{event.text_id, event.text, true});
}

void ServerTurnText::add(const TextDeltaEvent& event) {
  // The newest open piece is tried first, and finished ones are never extended, so a late delta
  // starts a new piece. Two unset ids compare equal, so deltas without an id gather in one open
  // piece.
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    if (!it->whole && it->text_id == event.text_id) {
      it->text += event.delta;
      return;
    }
  }
  pieces.push_back(Piece{event.text_id, event.delta, false});
}

// Pieces stand in the order they first arrived and are joined without a separator.
std::string ServerTurnText::joined() const {
  std::string text;
  for (const Piece& piece : pieces) text += piece.text;
  return text;
}

std::optional<HttpRequest> permission_answer_request(const ServerSessionHandle& handle,
                                                     const PermissionRequestEvent& request,
                                                     bool deny) {
  if (const auto* session = std::get_if<SessionHandle>(&handle)) {
    // A request that names another session gets no answer from here; one that names none is
    // answered under our own session. The request id in the path below was checked by
    // parse_server_event.
    if (request.session_id && *request.session_id != session->session_id) return std::nullopt;
    return post(
        fmt::format("/api/session/{}/permission/{}/reply", session->session_id, request.request_id),
        Json{{"reply", deny ? "reject" : "once"}});
  }
  const auto& workspace = std::get<WorkspaceHandle>(handle);
  Json body = Json::object();
  body["action"] = deny ? "deny" : "allow";
  // The server gets its own permission data back unchanged, which is why the event carries the
  // whole of `data` and not just the id.
  body["permission"] = request.data;
  return post(workspace_path(workspace, "/permissions/grant"), body);
}

}  // namespace bridlewick
