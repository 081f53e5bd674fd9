// Mapping each harness's progress lines onto one event model. Recognition is by shape alone:
// the dialects are tried in a fixed order and the first that yields fragments wins; fragments
// of unfinished calls wait in the context until the line that finishes them arrives.
#include "driver/domain/adapters/output/tool_call_events.hpp"

#include <limits>

#include "base/json/json.hpp"
#include "base/text/utf8.hpp"
#include "driver/domain/adapters/output/json_lines.hpp"

namespace bridlewick {

namespace {

using Json = base::Json;
using Fragments = std::vector<EventFragment>;

// Each fragment's kind is one of these four constants, so pending calls are matched by comparing
// kinds, and `to_event` turns the kind into owned text at the end.
constexpr std::string_view kToolCall = "tool_call";
constexpr std::string_view kToolResult = "tool_result";
constexpr std::string_view kMessage = "message";
constexpr std::string_view kReasoning = "reasoning";

// Reads members of one value into fragments: copies them, or moves them out when the caller
// gave the value up. Each member is taken at most once, and only by the fragment it belongs to.
class Taker {
 public:
  // `owned` must be true only when the value was handed over as a non-const rvalue. It decides for
  // every read below whether the source member is emptied or left as it was.
  explicit Taker(bool owned) : owned_(owned) {}

  // A missing member gives none. With an owned value the source text is moved from, so whatever
  // still has to be read from that same member must be read before this call.
  std::optional<std::string> text(const std::string* text) const {
    if (text == nullptr) return std::nullopt;
    return owned_ ? std::move(*mutable_at(text)) : *text;
  }

  // Blankness is tested before anything is taken. A rejected text therefore stays in the value,
  // and a dialect that declines because of it leaves the line whole for the next one.
  std::optional<std::string> non_blank_text(const std::string* text) const {
    if (text == nullptr || base::is_blank(*text)) return std::nullopt;
    return this->text(text);
  }

  Json json(const Json& value) const { return owned_ ? std::move(*mutable_at(&value)) : value; }

  // A member for an event's input; a JSON null reads as no input.
  std::optional<Json> input(const Json* value) const {
    if (value == nullptr || value->is_null()) return std::nullopt;
    return json(*value);
  }

 private:
  // An owned value was handed over as non-const, so writing through its members is sound.
  template <class T>
  static T* mutable_at(const T* at) {
    return const_cast<T*>(at);
  }

  bool owned_;
};

// A null `text` matches no word, so a missing member reads like an unknown one.
bool is_one_of(const std::string* text, std::initializer_list<std::string_view> words) {
  if (text == nullptr) return false;
  for (std::string_view w : words) {
    if (*text == w) return true;
  }
  return false;
}

// Covers both codex spellings of a message item, `agentMessage` and `agent_message`. None means
// the item carries no text event and has to be judged as a tool item.
std::optional<std::string_view> text_item_kind(const std::string* type) {
  if (type == nullptr) return std::nullopt;
  if (*type == "reasoning") return kReasoning;
  if (*type == "agentMessage" || *type == "agent_message") return kMessage;
  return std::nullopt;
}

// {"command": ...} and, for a finished item with an integer exit code, "exit_code".
Json command_input(const Taker& take, const Json& command, bool finished, const Json* exit_code) {
  Json input = Json::object();
  input["command"] = take.json(command);
  if (finished) {
    // A started `ls` gives {"command":"ls"}, and the same call completed with code 0 gives
    // {"command":"ls","exit_code":0}. In a merge the finished input replaces the pending one as a
    // whole.
    if (auto code = signed_integer(exit_code)) input["exit_code"] = *code;
  }
  return input;
}

// Copies just the three members named here, even from an owned value. The result is an object in
// every case, empty when none of them is present, so a collab call is never without input.
Json collab_input(const Json& item) {
  Json input = Json::object();
  for (auto it = item.begin(); it != item.end(); ++it) {
    if (it.key() == "prompt" || it.key() == "sender_thread_id" ||
        it.key() == "receiver_thread_ids") {
      input[it.key()] = it.value();
    }
  }
  return input;
}

// An error's message wins over `result`, which is otherwise written out as compact JSON whatever
// its type. Both are copied, which leaves `error` in place for `codex_item_status` to read later.
std::optional<std::string> result_field_text(const Json& item) {
  if (const std::string* message = path_string(item, {"error", "message"})) return *message;
  if (const Json* result = member(item, "result")) return base::to_compact_json(*result);
  return std::nullopt;
}

// `content` is used only when `summary` is no list or joins to blank text. A summary of "Plan" and
// "Check" gives the two words on two lines; an empty summary with a content of "x" gives "x".
std::optional<std::string> joined_item_text(const Json& item) {
  for (std::string_view key : {"summary", "content"}) {
    const Json* list = array_member(item, key);
    if (list == nullptr) continue;
    std::string joined;
    // The separator depends on the texts joined so far, not on the position in the list, so a
    // skipped non-text element leaves no empty line behind.
    bool first = true;
    for (const Json& element : *list) {
      if (!element.is_string()) continue;
      if (!first) joined += '\n';
      joined += element.get_ref<const std::string&>();
      first = false;
    }
    if (!base::is_blank(joined)) return joined;
  }
  return std::nullopt;
}

// 1a: opencode's message parts.
bool opencode_parts(const Json& value, const Taker& take, Fragments& out) {
  const Json* part = object_member(value, "part");
  if (part == nullptr) return false;
  const std::string* type = string_member(*part, "type");
  if (type == nullptr) return false;
  if (*type == "text" || *type == "reasoning") {
    // A part without `time` counts as complete; one with it needs a numeric `end`. Declining here
    // happens before anything is taken from the value.
    if (const Json* time = member(*part, "time")) {
      const Json* end = time->is_object() ? member(*time, "end") : nullptr;
      if (end == nullptr || !end->is_number()) return false;  // still streaming
    }
    auto text = take.non_blank_text(string_member(*part, "text"));
    if (!text) return false;
    EventFragment f;
    f.kind = *type == "text" ? kMessage : kReasoning;
    f.output = std::move(text);
    // The part's id lets `events_of` pass a repeated text part only once. Tool parts set no such
    // key; they are matched by their call id instead.
    f.dedupe_key = take.text(string_member(*part, "id"));
    out.push_back(std::move(f));
    return true;
  }
  if (*type != "tool") return false;
  const Json* state = member(*part, "state");
  EventFragment f;
  f.kind = kToolCall;
  if (state != nullptr && state->is_object()) {
    // Any status but these two finishes the call, and so does a state without one, since a missing
    // text matches no word.
    f.finished = !is_one_of(string_member(*state, "status"), {"pending", "running"});
    f.input = take.input(member(*state, "input"));
    f.output = take.text(string_member(*state, "output"));
  }
  f.name = take.text(string_member(*part, "tool"));
  f.tool_call_id = take.text(string_member(*part, "callID"));
  // `id` stands in only when `callID` is missing. The running and the finished line of one call
  // must arrive at the same id here, or the pending fragment is not merged.
  if (!f.tool_call_id) f.tool_call_id = take.text(string_member(*part, "id"));
  out.push_back(std::move(f));
  return true;
}

// 1b: cursor's completed tool-call lines.
bool cursor_tool_calls(const Json& value, const Taker& take, Fragments& out) {
  const std::string* type = string_member(value, "type");
  const std::string* subtype = string_member(value, "subtype");
  const Json* call = object_member(value, "tool_call");
  if (type == nullptr || *type != "tool_call" || subtype == nullptr || *subtype != "completed" ||
      call == nullptr) {
    return false;
  }
  for (auto it = call->begin(); it != call->end(); ++it) {
    const std::string& key = it.key();
    // "ToolCall" is 8 characters long, so "shellToolCall" (13) yields the name "shell" from its
    // first 5. Members of other shapes, such as `toolCallId`, are passed over.
    if (key.size() < 8 || !key.ends_with("ToolCall") || !it.value().is_object()) continue;
    const Json& entry = it.value();
    EventFragment f;
    f.kind = kToolCall;
    f.name = key.substr(0, key.size() - 8);
    f.input = take.input(member(entry, "args"));
    f.output = take.text(path_string(entry, {"result", "success", "stdout"}));
    // In print mode without --force a call that needs approval comes back rejected at once.
    if (const Json* result = object_member(entry, "result")) {
      // `success` is looked at first, so it outweighs an `error` beside it. A result with none of
      // the three members leaves the status unset.
      if (object_member(*result, "success") != nullptr) {
        f.status = ToolCallStatus::Completed;
      } else if (object_member(*result, "rejected") != nullptr ||
                 member(*result, "error") != nullptr) {
        f.status = ToolCallStatus::Failed;
      }
    }
    // The id on the line itself is preferred; the one inside `tool_call` is read only when that is
    // missing.
    f.tool_call_id = take.text(string_member(value, "call_id"));
    if (!f.tool_call_id) f.tool_call_id = take.text(string_member(*call, "toolCallId"));
    out.push_back(std::move(f));
    return true;
  }
  return false;
}

// 1c: codex's item events of `exec --json`.
bool codex_items(const Json& value, const Taker& take, Fragments& out) {
  const std::string* type = string_member(value, "type");
  if (!is_one_of(type, {"item.started", "item.updated", "item.completed"})) return false;
  const Json* item = object_member(value, "item");
  if (item == nullptr) return false;
  const std::string* item_type = string_member(*item, "type");
  if (item_type == nullptr) return false;
  // Started and updated items are both unfinished: their tool fragments wait in the context, and
  // their texts are dropped below, so a message gives one event, from its completed line.
  bool finished = *type == "item.completed";
  if (auto kind = text_item_kind(item_type)) {
    if (!finished) return false;
    auto text = take.non_blank_text(string_member(*item, "text"));
    if (!text) return false;
    EventFragment f;
    f.kind = *kind;
    f.output = std::move(text);
    out.push_back(std::move(f));
    return true;
  }
  // The last branch below treats every remaining type as a command. A type added to
  // `is_tool_item_type` therefore needs its own branch here, or it would be reported as
  // `command_execution`.
  if (!is_tool_item_type(*item_type)) return false;
  EventFragment f;
  f.kind = kToolCall;
  f.finished = finished;
  if (*item_type == "web_search") {
    f.name = "web_search";
    if (const Json* query = member(*item, "query")) f.input = Json{{"query", take.json(*query)}};
  } else if (*item_type == "file_change") {
    f.name = "file_change";
    if (const Json* changes = member(*item, "changes"))
      f.input = Json{{"changes", take.json(*changes)}};
  } else if (*item_type == "mcp_tool_call") {
    f.name = take.text(string_member(*item, "tool")).value_or("mcp_tool_call");
    f.input = take.input(member(*item, "arguments"));
    f.output = result_field_text(*item);
  } else if (*item_type == "collab_tool_call") {
    f.name = take.text(string_member(*item, "tool")).value_or("collab_tool_call");
    f.input = collab_input(*item);
  } else {
    f.name = "command_execution";
    if (const Json* command = member(*item, "command")) {
      f.input = command_input(take, *command, finished, member(*item, "exit_code"));
    }
    f.output = take.text(string_member(*item, "aggregated_output"));
  }
  f.tool_call_id = take.text(string_member(*item, "id"));
  // Reads `status`, `error`, `type` and the exit code, none of which the takes above move out. A
  // new take of one of these would have to come after this line.
  if (finished) f.status = codex_item_status(*item);
  out.push_back(std::move(f));
  return true;
}

// `Shape` says that the line belongs to the dialect even if it gave no fragment. The dialect is
// then recorded, and the collected result can be an empty list of events instead of none.
enum class Match { None, Shape };

// 1d: item notifications of codex's app-server dialogue; the shape alone names the dialect.
Match codex_app_server_items(const Json& value, const Taker& take, Fragments& out) {
  const std::string* method = string_member(value, "method");
  if (!is_one_of(method, {"item/started", "item/completed"})) return Match::None;
  const Json* params = object_member(value, "params");
  const Json* item = params != nullptr ? object_member(*params, "item") : nullptr;
  if (item == nullptr) return Match::None;
  bool finished = *method == "item/completed";
  const std::string* item_type = string_member(*item, "type");
  if (auto kind = text_item_kind(item_type)) {
    if (!finished) return Match::Shape;
    // A message has its words in `text`, while reasoning comes as lists of texts that must be
    // joined.
    std::optional<std::string> text = *kind == kMessage
                                          ? take.non_blank_text(string_member(*item, "text"))
                                          : joined_item_text(*item);
    if (!text) return Match::Shape;
    EventFragment f;
    f.kind = *kind;
    f.output = std::move(text);
    out.push_back(std::move(f));
    return Match::Shape;
  }
  // Other items, and those without a type, still count as this dialect's shape but add no
  // fragment.
  if (item_type == nullptr || *item_type != "commandExecution") return Match::Shape;
  EventFragment f;
  f.kind = kToolCall;
  f.finished = finished;
  f.name = "command_execution";
  // Only a text command becomes input here. For any other the input stays unset, and a merge can
  // fill it from the pending fragment.
  if (const Json* command = member(*item, "command"); command != nullptr && command->is_string()) {
    f.input = command_input(take, *command, finished, member(*item, "exitCode"));
  }
  f.output = take.text(string_member(*item, "aggregatedOutput"));
  f.tool_call_id = take.text(string_member(*item, "id"));
  if (finished) f.status = codex_item_status(*item);
  out.push_back(std::move(f));
  return Match::Shape;
}

// 1e: messages whose content is a list of typed blocks.
bool content_blocks(const Json& value, const Taker& take, Fragments& out) {
  const Json* blocks = nullptr;
  const Json* message = object_member(value, "message");
  // Once `message` has a `content` member, that one decides: if it is not a list the line is
  // declined, and the outer `content` is not tried.
  if (message != nullptr && member(*message, "content") != nullptr) {
    blocks = array_member(*message, "content");
  } else {
    blocks = array_member(value, "content");
  }
  if (blocks == nullptr) return false;
  const std::string* type = string_member(value, "type");
  const std::string* role = message != nullptr ? string_member(*message, "role") : nullptr;
  // Either mark is enough. It gates only text and thinking blocks, so a user's own words give no
  // event, while tool calls and tool results are taken from any sender.
  bool assistant =
      (type != nullptr && *type == "assistant") || (role != nullptr && *role == "assistant");
  std::size_t before = out.size();
  for (const Json& block : *blocks) {
    const std::string* block_type = string_member(block, "type");
    if (block_type == nullptr) continue;
    EventFragment f;
    if (*block_type == "text" || *block_type == "thinking") {
      if (!assistant) continue;
      // The block's type is also the name of the member with its words: `text` for a text block,
      // `thinking` for a thinking one.
      auto text = take.non_blank_text(string_member(block, *block_type));
      if (!text) continue;
      f.kind = *block_type == "text" ? kMessage : kReasoning;
      f.output = std::move(text);
    } else if (*block_type == "tool_use") {
      // The call carries no output or status, since its result arrives in a block of its own that
      // points back through `tool_use_id`.
      f.kind = kToolCall;
      f.name = take.text(string_member(block, "name"));
      f.input = take.input(member(block, "input"));
      f.tool_call_id = take.text(string_member(block, "id"));
    } else if (*block_type == "tool_result") {
      f.kind = kToolResult;
      f.tool_call_id = take.text(string_member(block, "tool_use_id"));
      if (const Json* content = member(block, "content")) {
        if (content->is_string()) {
          f.output = take.text(content->get_ptr<const std::string*>());
        } else if (content->is_array()) {
          // The texts of the list are joined by line feeds and elements without `text` are
          // skipped. When nothing is left the output stays unset, whereas an empty plain string is
          // kept as an empty output.
          std::string joined;
          bool first = true;
          for (const Json& element : *content) {
            const std::string* text = string_member(element, "text");
            if (text == nullptr) continue;
            if (!first) joined += '\n';
            joined += *text;
            first = false;
          }
          if (!joined.empty()) f.output = std::move(joined);
        }
      }
      // Only a boolean true marks a failure; a missing flag or one of another type reads as
      // completed.
      const Json* is_error = member(block, "is_error");
      bool failed = is_error != nullptr && is_error->is_boolean() && is_error->get<bool>();
      f.status = failed ? ToolCallStatus::Failed : ToolCallStatus::Completed;
    } else {
      continue;
    }
    out.push_back(std::move(f));
  }
  return out.size() > before;
}

// The newer fragment wins and the older one only fills its gaps. A pending call with input
// {"command":"ls"} and a finished one with just the output "a" become one fragment with both.
// Kind, id and the finished flag are those of `next`.
EventFragment merge_fragments(EventFragment next, EventFragment&& old) {
  if (!next.name) next.name = std::move(old.name);
  if (!next.input) next.input = std::move(old.input);
  if (!next.output) next.output = std::move(old.output);
  if (!next.status) next.status = old.status;
  return next;
}

// The fragment is used up. Its finished flag and dedupe key are not carried into the event, so
// they must have served their purpose before this call.
ActionEvent to_event(EventFragment&& f, std::uint64_t index) {
  ActionEvent event;
  event.kind = std::string(f.kind);
  event.name = std::move(f.name);
  event.input = std::move(f.input);
  event.status = f.status;
  event.output = std::move(f.output);
  event.index = index;
  event.tool_call_id = std::move(f.tool_call_id);
  return event;
}

// A dialect that declines must not have taken anything, because the next one reads the same value,
// possibly an owned one. `content_blocks` comes last as the loosest test: a list under `content`
// with one usable block is enough.
std::optional<std::string_view> recognise(const Json& value, const Taker& take, Fragments& out) {
  if (opencode_parts(value, take, out)) return kDialectOpencodeParts;
  if (cursor_tool_calls(value, take, out)) return kDialectCursorToolCalls;
  if (codex_items(value, take, out)) return kDialectCodexItems;
  if (codex_app_server_items(value, take, out) == Match::Shape) return kDialectCodexAppServerItems;
  if (content_blocks(value, take, out)) return kDialectContentBlocks;
  return std::nullopt;
}

std::vector<ActionEvent> events_of(ExtractionContext& context, const Json& value,
                                   const Taker& take);

}  // namespace

// These are the item types of `exec --json` only; the app-server's `commandExecution` is checked
// by its own reader.
bool is_tool_item_type(std::string_view type) {
  return type == "web_search" || type == "file_change" || type == "mcp_tool_call" ||
         type == "collab_tool_call" || type == "command_execution";
}

// The order of the tests is the rule. Interruption and timeout outrank an error, an error outranks
// the word "completed", and the exit code counts only when no status word has settled it. So
// "completed" with exit code 1 is Completed, while an unknown status with exit code 1 is Failed.
std::optional<ToolCallStatus> codex_item_status(const Json& item) {
  const std::string* status = string_member(item, "status");
  if (is_one_of(status, {"aborted", "canceled", "cancelled", "interrupted"})) {
    return ToolCallStatus::Interrupted;
  }
  if (is_one_of(status, {"timeout", "timed_out"})) return ToolCallStatus::Timeout;
  if (const Json* error = member(item, "error"); error != nullptr && !error->is_null()) {
    return ToolCallStatus::Failed;
  }
  if (is_one_of(status, {"error", "failed", "declined"})) return ToolCallStatus::Failed;
  if (is_one_of(status, {"success", "completed", "succeeded"})) return ToolCallStatus::Completed;
  if (is_one_of(string_member(item, "type"), {"commandExecution", "command_execution"})) {
    const Json* code = member(item, "exit_code");
    // The camel-case spelling is read only when `exit_code` is absent, which lets one function
    // serve both codex dialects.
    if (code == nullptr) code = member(item, "exitCode");
    if (auto value = signed_integer(code)) {
      return *value == 0 ? ToolCallStatus::Completed : ToolCallStatus::Failed;
    }
  }
  return std::nullopt;
}

// Copies what it needs and leaves `value` as it was, for callers that go on to use the line.
std::vector<ActionEvent> extract_tool_calls(ExtractionContext& context, const Json& value) {
  return events_of(context, value, Taker(false));
}

// Moves texts and inputs out of `value`, which saves copying large outputs. The caller must not
// count on its contents afterwards.
std::vector<ActionEvent> extract_tool_calls(ExtractionContext& context, Json&& value) {
  return events_of(context, value, Taker(true));
}

namespace {

// Handles one line: recognise it, then for each fragment either park it in `context.pending` or
// complete it with what was parked and emit it. One context must be passed for all lines of an
// output, in their order, since ids, names and indexes carry over from line to line.
std::vector<ActionEvent> events_of(ExtractionContext& context, const Json& value,
                                   const Taker& take) {
  std::vector<ActionEvent> events;
  if (!value.is_object()) return events;
  Fragments fragments;
  auto dialect = recognise(value, take, fragments);
  if (!dialect) return events;
  // The first dialect recognised stays and later names the source. It does not restrict the
  // following lines, each of which is tried against all dialects.
  if (!context.dialect) context.dialect = dialect;
  for (EventFragment& f : fragments) {
    auto same_call = [&](const EventFragment& p) {
      return p.kind == f.kind && p.tool_call_id == f.tool_call_id;
    };
    if (!f.finished) {
      // An unfinished call with an id updates its pending entry in place and so keeps its
      // position. One without an id cannot be matched, so each is added separately and stays until
      // `finish_action_events`.
      if (f.tool_call_id) {
        auto it = std::find_if(context.pending.begin(), context.pending.end(), same_call);
        if (it != context.pending.end()) {
          *it = merge_fragments(std::move(f), std::move(*it));
          continue;
        }
      }
      context.pending.push_back(std::move(f));
      continue;
    }
    // The key is recorded only for finished fragments, and the insertion is itself the test: it
    // fails when the key was seen before, and the repeat is dropped without using up an index.
    if (f.dedupe_key && !context.seen_keys.insert(*f.dedupe_key).second) continue;
    EventFragment result = std::move(f);
    if (result.tool_call_id) {
      auto it =
          std::find_if(context.pending.begin(), context.pending.end(), [&](const EventFragment& p) {
            return p.kind == result.kind && p.tool_call_id == result.tool_call_id;
          });
      // The entry has to be erased after the merge, or `finish_action_events` would report the
      // same call a second time.
      if (it != context.pending.end()) {
        result = merge_fragments(std::move(result), std::move(*it));
        context.pending.erase(it);
      }
      // A result block knows only the id of its call. After a call "t1" named "Read", a result for
      // "t1" gets the name "Read"; if no such call came first, it stays unnamed.
      if (result.kind == kToolResult && !result.name) {
        if (auto call = context.call_names.find(*result.tool_call_id);
            call != context.call_names.end()) {
          result.name = call->second;
        }
      } else if (result.kind == kToolCall && result.name) {
        // Done after the merge, so a name known only from the pending fragment is remembered too.
        // A later call that reuses the id replaces the name.
        context.call_names.insert_or_assign(*result.tool_call_id, *result.name);
      }
    }
    // The index is given out on emission, so events are numbered without gaps in the order they
    // finish, not in the order they started.
    events.push_back(to_event(std::move(result), context.next_index++));
  }
  return events;
}

}  // namespace

// Runs a whole captured output through one context. The elements come as const values, so the
// copying overload is used.
std::optional<CollectedEvents> collect_action_events(std::string_view stdout_text,
                                                     OutputFormat format) {
  ExtractionContext context;
  CollectedEvents collected;
  for_each_output_element(stdout_text, [&](const Json& value) {
    std::vector<ActionEvent> events = extract_tool_calls(context, value);
    for (const ActionEvent& e : events) collected.events.push_back(e);
  });
  return finish_action_events(context, std::move(collected), format);
}

std::optional<CollectedEvents> finish_action_events(ExtractionContext& context,
                                                    CollectedEvents collected,
                                                    OutputFormat format) {
  // None means that no line had a known shape, which differs from a recognised output with an
  // empty list of events.
  if (!context.dialect) return std::nullopt;
  std::uint64_t index = context.next_index;
  // Calls that never finished follow all finished ones, in the order they were first seen, with
  // the numbering carried on. With three events emitted from index 0, the first of these gets 3.
  for (EventFragment& f : context.pending) {
    collected.events.push_back(to_event(std::move(f), index++));
  }
  // The fragments above were moved from, so they must not stay behind to be reported again.
  context.pending.clear();
  collected.source = std::string(output_format_name(format)) + ":" + std::string(*context.dialect);
  return collected;
}

}  // namespace bridlewick
