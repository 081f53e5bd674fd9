// The stand-in's interactive peers. Each reads one JSON line at a time and answers with the
// lines the driver's control mechanisms expect, so controlled turns can be tested end to end.
#include "driver/io/stand_in/mock_peers.hpp"

#include <unistd.h>

#include <deque>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/fs/atomic_write.hpp"
#include "base/fs/fd_io.hpp"
#include "base/ids/uuid.hpp"
#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/json/json_writer.hpp"
#include "driver/io/stand_in/mock_harness.hpp"

namespace bridlewick {

namespace {

using base::Json;

void emit(const Json& line) {
  (void)base::write_all(STDOUT_FILENO, base::to_compact_json(line) + "\n");
}

std::optional<Json> next_message() {
  std::string line;
  while (std::getline(std::cin, line)) {
    auto parsed = base::parse_json(line);
    if (parsed && parsed->is_object()) return *parsed;
  }
  return std::nullopt;
}

std::string user_text(const Json& message) {
  const Json& content = message["message"]["content"];
  if (content.is_array() && !content.empty() && content[0]["text"].is_string()) {
    return content[0]["text"].get<std::string>();
  }
  return {};
}

Json assistant(const std::string& text) {
  return Json{{"type", "assistant"},
              {"message", {{"content", Json::array({{{"type", "text"}, {"text", text}}})}}}};
}

// What a test asks of the claude peer beyond its own replies (see mock_peers.hpp).
struct ClaudePeerScript {
  bool hold_first = false;
  Json redirect_answer;
  Json interrupt_answer;
  int exit_code = 0;
  std::optional<std::string> answer;
  Json answer_lines;
  std::optional<std::string> progress;
  bool linger = false;
};

void write_texts(const Json& lines) {
  for (const Json& line : lines) {
    if (line.is_string()) (void)base::write_all(STDOUT_FILENO, line.get<std::string>() + "\n");
  }
}

// Rewrites the progress file, when one is named: the lines written so far of the first answer,
// the kinds of the messages received (their `type`), how many of them were answered when the
// peer counts that, whether its input has ended, and this process's id.
void report_progress(const std::optional<std::string>& progress, std::size_t emitted,
                     const Json& received, std::optional<std::size_t> answered = std::nullopt,
                     bool input_ended = false) {
  if (!progress) return;
  Json told{
      {"emitted", emitted}, {"received", received}, {"pid", static_cast<std::int64_t>(::getpid())}};
  if (answered) told["answered"] = *answered;
  if (input_ended) told["input_ended"] = true;
  (void)base::write_file_atomic(*progress, base::to_compact_json(told) + "\n");
}

// `redirect_answer`, when it is a list, holds the lines (texts, written as they are) the peer
// answers an interrupted turn's redirection with, in place of its own reply: how a harness that
// fails the redirected turn is played. `interrupt_answer` likewise holds what it answers the
// interrupt with after its acknowledgement, as a recorded harness did; `answer_lines` what it
// answers the first prompt with, as recorded lines up to the step a test stops it at; `exit_code`
// is its exit status once its input ends, unless it lingers until it is stopped.
int claude_peer(const ClaudePeerScript& script) {
  bool first = true;
  bool interrupted = false;
  const std::string session_id = base::uuid_v7();
  // Each part is billed 12/7 of its own, while the cost is the session's running total.
  double cost = 0;
  auto result = [&](Json line) {
    cost += 0.000188;
    line["usage"] = Json{{"input_tokens", 12}, {"output_tokens", 7}};
    line["total_cost_usd"] = cost;
    return line;
  };
  std::size_t emitted = 0;
  Json received = Json::array();
  report_progress(script.progress, emitted, received, 0);
  while (auto message = next_message()) {
    const std::string type = message->value("type", "");
    received.push_back(type);
    // Said before anything is answered: the driver may end this process at its answer.
    report_progress(script.progress, emitted, received, received.size() - 1);
    if (type == "user" && interrupted && script.redirect_answer.is_array()) {
      write_texts(script.redirect_answer);
      interrupted = false;
    } else if (type == "user" && first && script.answer_lines.is_array()) {
      write_texts(script.answer_lines);
      emitted = script.answer_lines.size();
      first = false;
    } else if (type == "user" && script.answer) {
      emit(assistant(*script.answer));
      emit(result(Json{{"type", "result"},
                       {"subtype", "success"},
                       {"is_error", false},
                       {"result", *script.answer},
                       {"session_id", session_id}}));
    } else if (type == "user") {
      emit(assistant("working on: " + user_text(*message)));
      if (!(first && script.hold_first))
        emit(result(Json{{"type", "result"}, {"subtype", "success"}, {"result", "done"}}));
      first = false;
    } else if (type == "control_request") {
      emit(Json{{"type", "control_response"},
                {"response",
                 {{"subtype", "success"}, {"request_id", message->value("request_id", "")}}}});
      if (script.interrupt_answer.is_array()) {
        write_texts(script.interrupt_answer);
      } else {
        emit(result(Json{
            {"type", "result"}, {"subtype", "error_during_execution"}, {"result", "interrupted"}}));
      }
      interrupted = true;
    }
    report_progress(script.progress, emitted, received, received.size());
  }
  // Its input's end is the driver's word that it read the turn's answer.
  report_progress(script.progress, emitted, received, received.size(), true);
  if (script.linger) hold_until_stopped();
  return script.exit_code;
}

Json response(const Json& id, Json result) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

Json notification(const char* method, Json params) {
  return Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
}

int acp_peer(bool hold_first, const std::optional<std::string>& answer) {
  bool first = true;
  std::optional<Json> held_prompt;
  int permission_id = 1000;
  while (auto message = next_message()) {
    const std::string method = message->value("method", "");
    if (method == "initialize") {
      emit(response((*message)["id"], Json{{"protocolVersion", 1}}));
    } else if (method == "session/new") {
      emit(response((*message)["id"], Json{{"sessionId", "acp-session-1"}}));
    } else if (method == "session/prompt") {
      const std::string text = (*message)["params"]["prompt"][0].value("text", "");
      emit(notification(
          "session/update",
          Json{{"sessionId", "acp-session-1"},
               {"update",
                {{"sessionUpdate", "agent_message_chunk"},
                 {"content", {{"type", "text"}, {"text", answer.value_or("echo: " + text)}}}}}}));
      emit(Json{{"jsonrpc", "2.0"},
                {"id", permission_id++},
                {"method", "session/request_permission"},
                {"params",
                 {{"sessionId", "acp-session-1"},
                  {"options", Json::array({{{"optionId", "no"}, {"kind", "reject_once"}},
                                           {{"optionId", "yes"}, {"kind", "allow_always"}}})}}}});
      if (first && hold_first) {
        held_prompt = (*message)["id"];
      } else {
        emit(response((*message)["id"], Json{{"stopReason", "end_turn"}}));
      }
      first = false;
    } else if (method == "session/cancel" && held_prompt) {
      emit(response(*held_prompt, Json{{"stopReason", "cancelled"}}));
      held_prompt.reset();
    }
  }
  return 0;
}

// Speaks as the codex app server does: no `jsonrpc` member, the agent's message streamed in
// deltas and then reported whole in `item/completed`, each request's tokens in
// `thread/tokenUsage/updated` (on `thread/resume` also the thread's last update again, for an
// earlier turn), and the turn's status in `turn/completed`. A held turn says nothing
// until it is interrupted. With `answer` every turn answers that text alone.
int app_server_peer(bool hold_first, const std::optional<std::string>& answer) {
  bool first = true;
  std::optional<std::string> held_turn;
  int turn = 0;
  std::uint64_t total_input = 0;
  std::uint64_t total_output = 0;
  auto emit_message = [](const char* method, Json params) {
    emit(Json{{"method", method}, {"params", std::move(params)}});
  };
  auto usage_update = [&](const std::string& turn_id) {
    return Json{{"turnId", turn_id},
                {"tokenUsage",
                 {{"total", {{"inputTokens", total_input}, {"outputTokens", total_output}}},
                  {"last", {{"inputTokens", 100}, {"outputTokens", 10}}}}}};
  };
  auto completed = [&](const std::string& id, const char* status) {
    emit_message("turn/completed", Json{{"turn", {{"id", id}, {"status", status}}}});
  };
  while (auto message = next_message()) {
    const std::string method = message->value("method", "");
    const Json& params = (*message)["params"];
    if (method == "initialize") {
      emit(Json{{"id", (*message)["id"]}, {"result", Json::object()}});
    } else if (method == "thread/start" || method == "thread/resume") {
      Json result{{"thread", {{"id", params.value("threadId", "thread-1")}}}};
      if (params.contains("model")) result["model"] = params["model"];
      emit(Json{{"id", (*message)["id"]}, {"result", result}});
      if (method == "thread/resume") {
        // As the real server does, the thread's last update comes again, for its earlier turn.
        total_input += 100;
        total_output += 10;
        emit_message("thread/tokenUsage/updated", usage_update("turn-before"));
      }
    } else if (method == "turn/start") {
      const std::string id = "turn-" + std::to_string(++turn);
      emit(Json{{"id", (*message)["id"]}, {"result", {{"turn", {{"id", id}}}}}});
      emit_message("turn/started", Json{{"turn", {{"id", id}}}});
      if (first && hold_first) {
        held_turn = id;
        first = false;
        continue;
      }
      first = false;
      const std::string item = "item-" + id;
      const std::string text = answer.value_or("echo: " + params["input"][0].value("text", ""));
      emit_message("item/agentMessage/delta", Json{{"itemId", item}, {"delta", text}});
      emit_message("item/completed",
                   Json{{"item", {{"type", "agentMessage"}, {"id", item}, {"text", text}}}});
      total_input += 100;
      total_output += 10;
      emit_message("thread/tokenUsage/updated", usage_update(id));
      completed(id, "completed");
    } else if (method == "turn/interrupt" && held_turn) {
      emit(Json{{"id", (*message)["id"]}, {"result", Json::object()}});
      completed(*held_turn, "interrupted");
      held_turn.reset();
    }
  }
  return 0;
}

// Replays a recorded JSON-RPC dialogue: each recorded response answers the oldest request it was
// sent and has not answered yet, under that request's id, and the lines recorded between
// responses follow as they stand; a response with no request to answer waits for one. The
// recorded line at `hold_at` waits until the driver sends a message of the method `hold_until`
// (a notification such as ACP's `session/cancel` too), forever when none is named. `progress`,
// when named, is rewritten after every message with what happened so far:
// {"emitted": lines written, "received": [methods]}, so that a test can act at a chosen point.
int replay_peer(const std::vector<std::string>& recorded, std::optional<std::size_t> hold_at,
                const std::optional<std::string>& hold_until,
                const std::optional<std::string>& progress) {
  auto is_response = [](const std::string& line) {
    auto parsed = base::parse_json(line);
    return parsed && parsed->is_object() && parsed->contains("id") && !parsed->contains("method");
  };
  std::size_t next = 0;
  std::deque<Json> unanswered;
  Json received = Json::array();
  auto report = [&] { report_progress(progress, next, received); };
  report();
  while (auto message = next_message()) {
    const std::string method = message->value("method", "");
    received.push_back(method);
    // Said before anything is answered: the driver may end this process at its answer.
    report();
    if (message->contains("id") && message->contains("method"))
      unanswered.push_back((*message)["id"]);
    if (hold_at && hold_until && method == *hold_until) hold_at.reset();
    // A message is on record before the lines it releases are written: the driver may end this
    // peer as soon as it reads them, before a report after the writes.
    report();
    for (; next < recorded.size() && next != hold_at; ++next) {
      if (is_response(recorded[next])) {
        if (unanswered.empty()) break;
        Json response = *base::parse_json(recorded[next]);
        response["id"] = unanswered.front();
        unanswered.pop_front();
        emit(response);
        continue;
      }
      (void)base::write_all(STDOUT_FILENO, recorded[next] + "\n");
    }
    report();
  }
  return 0;
}

}  // namespace

int run_mock_peer(const Json& turn) {
  const std::string peer = turn.value("peer", "");
  const bool hold_first = turn.value("hold_first", false);
  std::optional<std::string> answer;
  if (auto it = turn.find("answer"); it != turn.end() && it->is_string())
    answer = it->get<std::string>();
  auto text_member = [&](const char* key) -> std::optional<std::string> {
    if (auto it = turn.find(key); it != turn.end() && it->is_string())
      return it->get<std::string>();
    return std::nullopt;
  };
  if (peer == "claude") {
    ClaudePeerScript script;
    script.hold_first = hold_first;
    script.redirect_answer = turn.value("redirect_answer", Json());
    script.interrupt_answer = turn.value("interrupt_answer", Json());
    script.exit_code = turn.value("exit_code", 0);
    script.answer = answer;
    script.answer_lines = turn.value("answer_lines", Json());
    script.progress = text_member("progress");
    script.linger = turn.value("linger", false);
    return claude_peer(script);
  }
  if (peer == "acp") return acp_peer(hold_first, answer);
  if (peer == "app-server") return app_server_peer(hold_first, answer);
  if (peer == "replay") {
    std::vector<std::string> recorded;
    if (const auto lines = turn.find("stdout"); lines != turn.end() && lines->is_array()) {
      for (const Json& line : *lines) {
        if (line.is_string()) recorded.push_back(line.get<std::string>());
      }
    }
    std::optional<std::size_t> hold_at;
    if (auto it = turn.find("hold_at"); it != turn.end() && it->is_number_unsigned())
      hold_at = it->get<std::size_t>();
    return replay_peer(recorded, hold_at, text_member("hold_until"), text_member("progress"));
  }
  return 98;
}

}  // namespace bridlewick
