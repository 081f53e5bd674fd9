// The app-server and ACP dialogues: handshake, thread or session, turns, approvals, collected
// text, cancellation and the redirected turn that follows an interrupt.
#include "driver/domain/control/jsonrpc_dialogue.hpp"

#include <algorithm>

#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/json/json_writer.hpp"
#include "base/text/utf8.hpp"
#include "driver/domain/version/driver_version.hpp"

namespace bridlewick {

namespace {

// The app server's token counts (a `tokenUsage` entry, `last` or `total`) as a usage: a member
// that is not a non-negative integer is not read, and said in `refused`.
Usage token_counts(const base::Json& counts, std::vector<std::string>& refused) {
  Usage usage;
  auto read = [&](const char* key, std::optional<std::uint64_t>& count) {
    if (auto it = counts.find(key); it != counts.end()) count = count_figure(*it, key, refused);
  };
  read("inputTokens", usage.input_tokens);
  read("outputTokens", usage.output_tokens);
  read("cachedInputTokens", usage.cache_read_tokens);
  read("cacheWriteInputTokens", usage.cache_write_tokens);
  return usage;
}

// An ACP agent's `usage` in its answer to a prompt, under the protocol's names; a member that is
// not a non-negative integer is not read, and said in `refused`.
Usage acp_token_counts(const base::Json& counts, std::vector<std::string>& refused) {
  Usage usage;
  auto read = [&](const char* key, std::optional<std::uint64_t>& count) {
    if (auto it = counts.find(key); it != counts.end()) count = count_figure(*it, key, refused);
  };
  read("inputTokens", usage.input_tokens);
  read("outputTokens", usage.output_tokens);
  read("cachedReadTokens", usage.cache_read_tokens);
  read("cachedWriteTokens", usage.cache_write_tokens);
  return usage;
}

using base::Json;

bool is_app_server(const JsonRpcDialogue& d) {
  return d.mechanism == ControlMechanism::CodexAppServer;
}

std::optional<std::string> string_at(const Json& value, std::initializer_list<const char*> path) {
  const Json* at = &value;
  for (const char* key : path) {
    if (!at->is_object()) return std::nullopt;
    auto it = at->find(key);
    if (it == at->end()) return std::nullopt;
    at = &*it;
  }
  if (!at->is_string()) return std::nullopt;
  return at->get<std::string>();
}

std::uint64_t take_id(JsonRpcDialogue& d) {
  return d.next_id++;
}

Json thread_params(const JsonRpcDialogue& d, bool resume) {
  Json params = Json::object();
  params["cwd"] = d.working_directory;
  params["approvalPolicy"] = "never";
  if (d.model) params["model"] = *d.model;
  if (resume) params["threadId"] = *d.resume_thread;
  return params;
}

Json turn_params(const JsonRpcDialogue& d, const std::string& prompt) {
  Json params = Json::object();
  params["threadId"] = d.session_id.value_or("");
  params["cwd"] = d.working_directory;
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = prompt;
  params["input"] = Json::array({item});
  params["approvalPolicy"] = "never";
  Json sandbox = Json::object();
  switch (d.permission_mode) {
    case PermissionMode::Auto:
      sandbox["type"] = "workspaceWrite";
      sandbox["writableRoots"] = Json::array({d.working_directory});
      sandbox["networkAccess"] = false;
      break;
    case PermissionMode::Bypass:
      sandbox["type"] = "dangerFullAccess";
      break;
    default:
      sandbox["type"] = "readOnly";
      break;
  }
  params["sandboxPolicy"] = std::move(sandbox);
  if (d.model) params["model"] = *d.model;
  return params;
}

// The request that starts a turn carrying `prompt`; the dialogue awaits its answer. How an
// earlier turn ended is no longer the dialogue's ending.
DialogueStep turn_request(JsonRpcDialogue& d, const std::string& prompt) {
  d.phase = DialoguePhase::InTurn;
  d.turn_status.reset();
  d.failure.reset();
  d.failure_kind.reset();
  d.failure_notice.reset();
  d.prompted = true;
  d.turn_running = false;
  d.interrupt_refusals = 0;
  const std::uint64_t id = take_id(d);
  d.pending_turn_request = id;
  if (is_app_server(d)) {
    return {DialogueStep::Kind::Frames,
            {jsonrpc_envelope(id, "turn/start", turn_params(d, prompt))}};
  }
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = prompt;
  Json params = Json::object();
  params["sessionId"] = d.session_id.value_or("");
  params["prompt"] = Json::array({item});
  return {DialogueStep::Kind::Frames, {jsonrpc_envelope(id, "session/prompt", params)}};
}

DialogueStep finished() {
  return {DialogueStep::Kind::Finished, {}};
}
DialogueStep nothing() {
  return {DialogueStep::Kind::Nothing, {}};
}

// The app server's "turn/interrupt" of the turn in flight (its id is taken from the counter and
// never awaited).
std::string turn_interrupt_frame(JsonRpcDialogue& d) {
  Json params = Json::object();
  params["threadId"] = *d.session_id;
  params["turnId"] = *d.turn_id;
  const std::uint64_t id = take_id(d);
  d.interrupt_request = id;
  return jsonrpc_envelope(id, "turn/interrupt", params);
}

// How often a refused interrupt is asked again: a refusal for any other reason than a turn that
// had not begun yet ends in the driver's own stop after the grace, not in a loop.
constexpr std::uint32_t kInterruptAsks = 3;

// The app server's answer to our interrupt. A refusal while the interrupt still stands (our stop,
// or a redirection not carried out yet) asks again: at once when the turn has begun by now, else
// once it does. codex answers `turn/start` with the turn's id before it has begun that turn, and
// an interrupt sent then is refused with "no active turn to interrupt": the stop would otherwise
// wait out the grace while the turn ran on.
DialogueStep interrupt_answered(JsonRpcDialogue& d, const Json& message) {
  d.interrupt_request.reset();
  if (!message.contains("error") || d.phase != DialoguePhase::InTurn) return nothing();
  if (!d.stopped && !d.pending_redirection) return nothing();
  if (++d.interrupt_refusals >= kInterruptAsks || !d.session_id || !d.turn_id) return nothing();
  if (d.turn_running) return {DialogueStep::Kind::Frames, {turn_interrupt_frame(d)}};
  d.interrupt_held = true;
  return nothing();
}

// An interrupt that waited for the turn's id goes out as soon as the id is known.
DialogueStep send_held_interrupt(JsonRpcDialogue& d) {
  if (!d.interrupt_held || !d.session_id || !d.turn_id) return nothing();
  d.interrupt_held = false;
  return {DialogueStep::Kind::Frames, {turn_interrupt_frame(d)}};
}

const char* const kApprovalMethods[] = {
    "item/commandExecution/requestApproval", "item/fileChange/requestApproval",
    "item/permissions/requestApproval", "execCommandApproval", "applyPatchApproval"};

DialogueStep answer_request(JsonRpcDialogue& d, const Json& message, const std::string& method) {
  Json result = Json::object();
  if (is_app_server(d)) {
    for (const char* approval : kApprovalMethods) {
      if (method == approval) result["decision"] = d.deny_approvals ? "denied" : "approved";
    }
  } else if (method == "session/request_permission") {
    std::optional<std::string> chosen;
    if (!d.deny_approvals) {
      auto params = message.find("params");
      if (params != message.end() && params->is_object()) {
        auto options = params->find("options");
        if (options != params->end()) chosen = choose_permission_option(*options);
      }
    }
    Json outcome = Json::object();
    if (chosen) {
      outcome["outcome"] = "selected";
      outcome["optionId"] = *chosen;
    } else {
      outcome["outcome"] = "cancelled";
    }
    result["outcome"] = std::move(outcome);
  }
  Json reply = Json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = message.at("id");
  reply["result"] = std::move(result);
  return {DialogueStep::Kind::Frames, {base::to_compact_json(reply) + "\n"}};
}

// The turn in `turn_id` is one this dialogue started: the usage that came for it before its id
// was known is its own.
void own_turn_started(JsonRpcDialogue& d) {
  if (!d.turn_id || std::ranges::find(d.own_turns, *d.turn_id) != d.own_turns.end()) return;
  d.own_turns.push_back(*d.turn_id);
  std::erase_if(d.unplaced_usage, [&](const auto& unplaced) {
    if (unplaced.first != *d.turn_id) return false;
    add_usage(d.usage ? *d.usage : d.usage.emplace(), unplaced.second);
    return true;
  });
}

// An ACP agent's message text. A whole chunk in the form of copilot's notices about its calls
// to the model (a retry, or the error it gave up with) is the tool's, never the agent's answer;
// the last failure notice with nothing said after it is how the turn ended. Every other chunk is
// the answer's, whole, whatever it begins with.
void add_acp_chunk(JsonRpcDialogue& d, std::string_view text) {
  if (std::optional<AcpNotice> notice = read_acp_notice(text)) {
    if (notice->kind == AcpNotice::Kind::Failure) d.failure_notice = std::move(*notice);
    return;
  }
  if (!base::is_blank(text)) d.failure_notice.reset();
  d.text += text;
}

// An ACP agent's answer to a prompt: how its turn ended, and what the dialogue was billed so far.
DialogueStep acp_prompt_answered(JsonRpcDialogue& d, const Json& result) {
  if (result.is_object()) {
    if (auto usage = result.find("usage"); usage != result.end() && usage->is_object()) {
      d.usage = acp_token_counts(*usage, d.usage_refused);
      d.thread_total = d.usage;
    }
  }
  // An agent that stopped on the client's cancel answers its prompt "cancelled".
  d.turn_status = string_at(result, {"stopReason"}) == "cancelled" ? "interrupted" : "completed";
  if (d.failure_notice && d.turn_status == "completed") {
    d.turn_status = "failed";
    d.failure = "reported that its turn failed: " + d.failure_notice->sentence;
    d.failure_kind = acp_notice_failure_kind(*d.failure_notice);
  }
  return jsonrpc_start_turn(d);
}

DialogueStep handle_notification(JsonRpcDialogue& d, const Json& message,
                                 const std::string& method) {
  static const Json kNull;
  auto params_it = message.find("params");
  const Json& params = params_it == message.end() ? kNull : *params_it;
  if (!is_app_server(d)) {
    if (method == "session/update" &&
        string_at(params, {"update", "sessionUpdate"}) == "agent_message_chunk") {
      if (auto text = string_at(params, {"update", "content", "text"})) add_acp_chunk(d, *text);
    }
    return nothing();
  }
  if (method == "turn/started") {
    d.turn_id = string_at(params, {"turn", "id"});
    d.turn_running = true;
    own_turn_started(d);
    return send_held_interrupt(d);
  } else if (method == "turn/completed") {
    d.turn_status = string_at(params, {"turn", "status"});
    if (d.turn_status == "failed") {
      const std::optional<std::string> said = string_at(params, {"turn", "error", "message"});
      d.failure =
          said && !base::is_blank(*said)
              ? "reported that its turn failed: " + std::string(base::trim_white_space(*said))
              : std::string("reported that its turn failed and said nothing more");
    }
    return jsonrpc_start_turn(d);
  } else if (method == "item/agentMessage/delta") {
    if (auto delta = string_at(params, {"delta"})) {
      append_dialogue_delta(d, string_at(params, {"itemId"}), *delta);
    }
  } else if (method == "item/completed") {
    if (string_at(params, {"item", "type"}) == "agentMessage") {
      if (auto text = string_at(params, {"item", "text"})) {
        complete_dialogue_item(d, string_at(params, {"item", "id"}), *text);
      }
    }
  } else if (method == "thread/tokenUsage/updated") {
    auto usage = params.is_object() ? params.find("tokenUsage") : params.end();
    if (usage != params.end() && usage->is_object()) {
      std::optional<Usage> total;
      if (auto it = usage->find("total"); it != usage->end() && it->is_object())
        total = token_counts(*it, d.usage_refused);
      // An update whose thread total did not move billed nothing: codex repeats the thread's last
      // update (its `last` an earlier turn's) when a turn ends with nothing billed, a failed or a
      // stopped one, and on `thread/resume`.
      const bool repeated = total && d.thread_total && *total == *d.thread_total;
      auto last = usage->find("last");
      if (last != usage->end() && !repeated)
        add_dialogue_usage(d, string_at(params, {"turnId"}), *last);
      if (total) d.thread_total = total;
    }
  }
  return nothing();
}

// The request a response in the current phase answers, for the sentence of its refusal.
std::string awaited_method(const JsonRpcDialogue& d) {
  switch (d.phase) {
    case DialoguePhase::Initializing:
      return "initialize";
    case DialoguePhase::Opening:
      if (!is_app_server(d)) return "session/new";
      return d.resume_thread ? d.resume_method : "thread/start";
    case DialoguePhase::InTurn:
    case DialoguePhase::Finished:
      break;
  }
  return is_app_server(d) ? "turn/start" : "session/prompt";
}

// An awaited request the harness answered with an error: the turn ends there unless a
// redirection starts another.
DialogueStep refused_request(JsonRpcDialogue& d, const Json& message) {
  const std::string method = awaited_method(d);
  std::optional<std::string> said = string_at(message, {"error", "message"});
  DialogueStep step = jsonrpc_start_turn(d);
  if (step.kind == DialogueStep::Kind::Finished) {
    d.failure = said && !base::is_blank(*said)
                    ? "refused `" + method + "`: " + std::string(base::trim_white_space(*said))
                    : "refused `" + method + "` and said nothing more";
  }
  return step;
}

DialogueStep handle_response(JsonRpcDialogue& d, const Json& message) {
  auto id_it = message.find("id");
  if (id_it == message.end() || !id_it->is_number_unsigned()) return nothing();
  const std::uint64_t id = id_it->get<std::uint64_t>();
  if (d.interrupt_request && id == *d.interrupt_request) return interrupt_answered(d, message);
  const bool matches = (d.phase == DialoguePhase::Initializing && id == d.initialize_id) ||
                       (d.phase == DialoguePhase::Opening && id == d.session_request_id) ||
                       (d.phase == DialoguePhase::InTurn && d.pending_turn_request == id);
  if (!matches) return nothing();
  // A stop taken before the prompt went out: the prompt never goes out.
  if (d.stopped && !d.prompted) {
    d.phase = DialoguePhase::Finished;
    return finished();
  }
  if (message.contains("error")) return refused_request(d, message);
  static const Json kNull;
  auto result_it = message.find("result");
  const Json& result = result_it == message.end() ? kNull : *result_it;
  switch (d.phase) {
    case DialoguePhase::Initializing: {
      d.phase = DialoguePhase::Opening;
      d.session_request_id = d.next_id;
      if (is_app_server(d)) {
        const std::uint64_t request = take_id(d);
        const bool resume = d.resume_thread.has_value();
        return {DialogueStep::Kind::Frames,
                {jsonrpc_method_message("initialized", Json::object()),
                 jsonrpc_envelope(request, resume ? d.resume_method : "thread/start",
                                  thread_params(d, resume))}};
      }
      Json params = Json::object();
      params["cwd"] = d.working_directory;
      params["mcpServers"] = Json::array();
      return {DialogueStep::Kind::Frames, {jsonrpc_envelope(take_id(d), "session/new", params)}};
    }
    case DialoguePhase::Opening: {
      d.session_id =
          is_app_server(d) ? string_at(result, {"thread", "id"}) : string_at(result, {"sessionId"});
      if (is_app_server(d)) d.reported_model = string_at(result, {"model"});
      if (!d.session_id) {
        d.failure = is_app_server(d) ? "opened no thread, so no turn ran"
                                     : "opened no session, so no turn ran";
        return jsonrpc_start_turn(d);
      }
      if (d.model && d.reported_model && *d.model != *d.reported_model) {
        d.model_mismatch = std::make_pair(*d.model, *d.reported_model);
        d.phase = DialoguePhase::Finished;
        return finished();
      }
      return turn_request(d, d.prompt);
    }
    case DialoguePhase::InTurn:
      if (!is_app_server(d)) return acp_prompt_answered(d, result);
      d.turn_id = string_at(result, {"turn", "id"});
      own_turn_started(d);
      return send_held_interrupt(d);
    case DialoguePhase::Finished:
      break;
  }
  return nothing();
}

}  // namespace

std::string jsonrpc_envelope(std::uint64_t id, std::string_view method, const Json& params) {
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message["method"] = method;
  message["params"] = params;
  return base::to_compact_json(message) + "\n";
}

std::string jsonrpc_method_message(std::string_view method, const Json& params) {
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["method"] = method;
  message["params"] = params;
  return base::to_compact_json(message) + "\n";
}

std::string jsonrpc_initialize(JsonRpcDialogue& d) {
  d.initialize_id = take_id(d);
  Json params = Json::object();
  if (is_app_server(d)) {
    params["clientInfo"] = {{"name", "bridlewick"},
                            {"title", "bridlewick"},
                            {"version", std::string(driver_version())}};
  } else {
    params["protocolVersion"] = 1;
    params["clientCapabilities"] = {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}};
  }
  return jsonrpc_envelope(d.initialize_id, "initialize", params);
}

DialogueStep drive_jsonrpc_dialogue(JsonRpcDialogue& d, std::string_view line) {
  const std::string_view text = base::trim_white_space(line);
  if (text.empty() || d.phase == DialoguePhase::Finished) return nothing();
  auto parsed = base::parse_json(text);
  if (!parsed || !parsed->is_object()) return nothing();
  const Json& message = *parsed;
  auto method = message.find("method");
  if (method != message.end() && method->is_string()) {
    if (message.contains("id")) return answer_request(d, message, method->get<std::string>());
    return handle_notification(d, message, method->get<std::string>());
  }
  return handle_response(d, message);
}

DialogueStep jsonrpc_start_turn(JsonRpcDialogue& d) {
  std::optional<std::string> redirection = std::exchange(d.pending_redirection, std::nullopt);
  if (!redirection || !d.session_id) {
    d.phase = DialoguePhase::Finished;
    return finished();
  }
  if (!d.text.empty()) {
    d.text += '\n';
    d.current_item.reset();
  }
  d.turn_id.reset();
  return turn_request(d, *redirection);
}

DialogueInterrupt jsonrpc_interrupt(JsonRpcDialogue& d, const std::optional<std::string>& input) {
  DialogueInterrupt asked;
  if (d.phase == DialoguePhase::Finished) return asked;
  // Before the prompt there is nothing to redirect, and a stop is the driver's to carry out.
  if (d.phase != DialoguePhase::InTurn) {
    if (input) {
      asked.kind = DialogueInterrupt::Kind::Starting;
      return asked;
    }
    d.stopped = true;
    asked.kind = DialogueInterrupt::Kind::Held;
    return asked;
  }
  if (!d.session_id) return asked;
  if (input) {
    d.pending_redirection = *input;
    d.stopped = false;
  } else {
    asked.replaced_redirection = std::exchange(d.pending_redirection, std::nullopt).has_value();
    d.stopped = true;
  }
  if (!is_app_server(d)) {
    Json params = Json::object();
    params["sessionId"] = *d.session_id;
    asked.kind = DialogueInterrupt::Kind::Frame;
    asked.frame = jsonrpc_method_message("session/cancel", params);
    return asked;
  }
  if (!d.turn_id) {
    d.interrupt_held = true;
    asked.kind = DialogueInterrupt::Kind::Held;
    return asked;
  }
  asked.kind = DialogueInterrupt::Kind::Frame;
  asked.frame = turn_interrupt_frame(d);
  return asked;
}

void append_dialogue_delta(JsonRpcDialogue& d, const std::optional<std::string>& item_id,
                           std::string_view delta) {
  if (item_id && d.current_item && *item_id != *d.current_item) d.text += '\n';
  if (item_id && d.current_item != item_id) {
    d.current_item = *item_id;
    d.current_item_start = d.text.size();
  }
  d.text += delta;
}

void complete_dialogue_item(JsonRpcDialogue& d, const std::optional<std::string>& item_id,
                            std::string_view text) {
  if (item_id && d.current_item == item_id) {
    d.text.resize(d.current_item_start);
  } else {
    // A message of its own, after another one of this turn or with nothing to match it by.
    if (d.current_item || (!item_id && !d.text.empty() && d.text.back() != '\n')) d.text += '\n';
    d.current_item = item_id;
    d.current_item_start = d.text.size();
  }
  d.text += text;
}

void add_dialogue_usage(JsonRpcDialogue& d, const std::optional<std::string>& turn_id,
                        const Json& last) {
  if (!last.is_object()) return;
  const Usage counts = token_counts(last, d.usage_refused);
  // On `thread/resume` the server replays the last update of the thread's previous turn: a turn
  // this dialogue did not start billed that, not this one. An update that names no turn counts.
  if (turn_id && std::ranges::find(d.own_turns, *turn_id) == d.own_turns.end()) {
    d.unplaced_usage.emplace_back(*turn_id, counts);
    return;
  }
  add_usage(d.usage ? *d.usage : d.usage.emplace(), counts);
}

PermissionOptionKind parse_permission_option_kind(std::string_view word) {
  if (word == "allow_once") return PermissionOptionKind::AllowOnce;
  if (word == "allow_always") return PermissionOptionKind::AllowAlways;
  if (word == "reject_once") return PermissionOptionKind::RejectOnce;
  if (word == "reject_always") return PermissionOptionKind::RejectAlways;
  return PermissionOptionKind::Other;
}

std::optional<std::string> choose_permission_option(const Json& options) {
  if (!options.is_array()) return std::nullopt;
  std::vector<std::pair<std::string, PermissionOptionKind>> read;
  for (const Json& option : options) {
    auto id = string_at(option, {"optionId"});
    auto kind = string_at(option, {"kind"});
    if (!id || !kind) return std::nullopt;  // a list that cannot be read chooses nothing
    read.emplace_back(*id, parse_permission_option_kind(*kind));
  }
  for (auto wanted : {PermissionOptionKind::AllowOnce, PermissionOptionKind::AllowAlways}) {
    for (const auto& [id, kind] : read) {
      if (kind == wanted) return id;
    }
  }
  return std::nullopt;
}

std::optional<std::string> dialogue_text(const JsonRpcDialogue& d) {
  const std::string_view trimmed = base::trim_white_space(d.text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string_view dialogue_text_source(ControlMechanism mechanism) {
  return mechanism == ControlMechanism::CodexAppServer ? "jsonrpc:codex-app-server"
                                                       : "jsonrpc:acp-session-update";
}

std::string_view dialogue_usage_source(ControlMechanism mechanism) {
  return mechanism == ControlMechanism::CodexAppServer ? "jsonrpc:codex-app-server"
                                                       : "jsonrpc:acp-session-prompt";
}

}  // namespace bridlewick
