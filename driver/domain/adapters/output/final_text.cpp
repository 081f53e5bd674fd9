// The final text of a turn. Output that is one JSON document is read whole; line output is
// read in one pass that keeps, for each rule of the format, only the candidate it would pick.
#include "driver/domain/adapters/output/final_text.hpp"

#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/text/utf8.hpp"
#include "driver/domain/adapters/output/failure_classification.hpp"
#include "driver/domain/adapters/output/json_lines.hpp"

namespace bridlewick {

namespace {

bool non_blank(const std::string* text) {
  return text != nullptr && !base::is_blank(*text);
}

// The join of one value's text blocks; empty when the value has none (or a non-array content).
std::string joined_text_blocks(const base::Json& value) {
  const base::Json* blocks = nullptr;
  const base::Json* message = object_member(value, "message");
  if (message != nullptr && member(*message, "content") != nullptr) {
    blocks = array_member(*message, "content");
  } else {
    blocks = array_member(value, "content");
  }
  std::string out;
  if (blocks == nullptr) return out;
  bool first = true;
  for (const base::Json& block : *blocks) {
    const std::string* type = string_member(block, "type");
    const std::string* text = string_member(block, "text");
    if (type == nullptr || *type != "text" || !non_blank(text)) continue;
    if (!first) out += '\n';
    out += *text;
    first = false;
  }
  return out;
}

// The answer of a document that holds the conversation's messages (goose's json): the
// assistant's texts after the last prompt, joined, since a resumed session's document holds its
// earlier turns too. A user message without text (a tool's response) is no prompt.
std::optional<std::string> conversation_answer(const base::Json& value) {
  const base::Json* messages = array_member(value, "messages");
  if (messages == nullptr) return std::nullopt;
  std::optional<std::string> answer;
  for (const base::Json& message : *messages) {
    const std::string* role = string_member(message, "role");
    if (role == nullptr) continue;
    std::string text = joined_text_blocks(message);
    if (text.empty()) continue;
    if (*role == "user") {
      answer.reset();
    } else if (*role == "assistant") {
      answer = answer ? *answer + '\n' + text : std::move(text);
    }
  }
  return answer;
}

}  // namespace

// What the rules of the json and stream-json formats keep while the values pass by. In
// stream-json a `result` line ends a turn (a controlled run holds one per turn it was redirected
// to): the answer is the last turn's, and one that ended in an error answered nothing, whatever
// the turns before it said.
struct FinalTextOfLines::Candidates {
  std::string opencode_parts;
  bool has_opencode_parts = false;
  std::optional<std::string> codex_message;
  std::optional<std::string> copilot_message;
  std::optional<std::string> conversation;
  std::optional<std::string> content_blocks;
  std::optional<std::string> result_text;
  std::optional<KeyedText> last_keyed;
  std::optional<FinalText> ended_turn;
  // Whether `ended_turn` is an answer its part gave whole (its result no error), and whether the
  // assistant has spoken or worked since that result.
  bool ended_answered = false;
  bool stepped_since_result = false;

  // The stream-json answer of what came since the last turn ended; its candidates are spent.
  std::optional<FinalText> take_stream_answer() {
    std::optional<FinalText> answer;
    if (result_text) {
      answer = FinalText{std::move(*result_text), "stream-json:result"};
    } else if (content_blocks) {
      answer = FinalText{std::move(*content_blocks), "content-blocks:text"};
    } else if (last_keyed) {
      answer = FinalText{std::move(last_keyed->text), "stream-json:" + last_keyed->key};
    }
    result_text.reset();
    content_blocks.reset();
    last_keyed.reset();
    return answer;
  }

  // After a value went through both readers: a stream-json `result` line ends the turn. A part
  // the tool says it aborted before it said or did anything, after a part that answered whole, is
  // a stop that came after the answer (an interrupt that reached claude once it had answered, but
  // before its answer was read): the answer stands. A part cut short or failed answered nothing.
  void end_value(const base::Json& value, OutputFormat format) {
    if (format == OutputFormat::Json) return;
    const std::string* type = string_member(value, "type");
    if (type != nullptr && *type == "assistant") stepped_since_result = true;
    if (type == nullptr || *type != "result") return;
    std::optional<FinalText> answer = take_stream_answer();
    const std::string* reason = string_member(value, "terminal_reason");
    const bool aborted_idle =
        !answer && !stepped_since_result && reason != nullptr && *reason == "aborted_streaming";
    stepped_since_result = false;
    if (aborted_idle && ended_turn && ended_answered) return;
    ended_answered = answer.has_value() && !is_error_line(value);
    ended_turn = std::move(answer);
  }

  // A line that says it is an error is no answer, whatever text it carries.
  void feed_line(const base::Json& value, OutputFormat format) {
    if (is_error_line(value)) return;
    if (format == OutputFormat::Json) {
      const base::Json* part = object_member(value, "part");
      if (part == nullptr) return;
      const std::string* type = string_member(*part, "type");
      const std::string* text = string_member(*part, "text");
      if (type == nullptr || *type != "text" || !non_blank(text)) return;
      if (has_opencode_parts) opencode_parts += '\n';
      opencode_parts += *text;
      has_opencode_parts = true;
      return;
    }
    if (auto keyed = text_of_value(value)) {
      if (keyed->key == "result") result_text = keyed->text;
      last_keyed = std::move(keyed);
    }
  }

  void feed_element(const base::Json& value, OutputFormat format) {
    if (is_error_line(value)) return;
    const std::string* type = string_member(value, "type");
    if (format == OutputFormat::Json) {
      const base::Json* item = object_member(value, "item");
      if (type != nullptr && *type == "item.completed" && item != nullptr) {
        const std::string* item_type = string_member(*item, "type");
        const std::string* text = string_member(*item, "text");
        if (item_type != nullptr && *item_type == "agent_message" && non_blank(text)) {
          codex_message = *text;
        }
      }
      // copilot's messages: one that only announces its tool calls may come before the answer.
      const base::Json* data = object_member(value, "data");
      if (type != nullptr && *type == "assistant.message" && data != nullptr) {
        const std::string* content = string_member(*data, "content");
        if (non_blank(content)) copilot_message = *content;
      }
      if (auto answer = conversation_answer(value)) conversation = std::move(answer);
    }
    // A user line's words are the prompt, or what the tool says of a stop it took ("[Request
    // interrupted by user]"): never the assistant's answer.
    if (type != nullptr && *type == "user") return;
    std::string joined = joined_text_blocks(value);
    if (!joined.empty()) content_blocks = std::move(joined);
  }
};

namespace {

using Candidates = FinalTextOfLines::Candidates;

std::optional<FinalText> pick(Candidates c, OutputFormat format);

Candidates gather(std::string_view stdout_text, OutputFormat format,
                  const std::optional<base::Json>& whole) {
  Candidates c;
  if (!whole || !whole->is_array()) {
    // Lines and output values are the same values unless the output is one array.
    for_each_ndjson_value(stdout_text, [&](const base::Json& v) {
      c.feed_line(v, format);
      c.feed_element(v, format);
      c.end_value(v, format);
    });
    return c;
  }
  for_each_ndjson_value(stdout_text, [&](const base::Json& v) { c.feed_line(v, format); });
  for (const base::Json& element : *whole) c.feed_element(element, format);
  return c;
}

}  // namespace

FinalTextOfLines::FinalTextOfLines(OutputFormat format)
    : format_(format), candidates_(std::make_unique<Candidates>()) {}

FinalTextOfLines::~FinalTextOfLines() = default;

void FinalTextOfLines::feed(const base::Json& value) {
  candidates_->feed_line(value, format_);
  candidates_->feed_element(value, format_);
  candidates_->end_value(value, format_);
}

std::optional<KeyedText> text_of_value(const base::Json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (base::is_blank(text)) return std::nullopt;
    return KeyedText{text, "string"};
  }
  if (!value.is_object()) return std::nullopt;
  for (std::string_view key : {"result", "text", "message", "output", "content", "response"}) {
    const std::string* text = string_member(value, key);
    if (non_blank(text)) return KeyedText{*text, std::string(key)};
  }
  return std::nullopt;
}

std::optional<FinalText> extract_final_text(std::string_view stdout_text, OutputFormat format) {
  std::string_view trimmed = base::trim_white_space(stdout_text);
  if (format == OutputFormat::Text) {
    if (trimmed.empty()) return std::nullopt;
    return FinalText{std::string(trimmed), "raw"};
  }
  std::optional<base::Json> whole;
  if (!trimmed.empty()) {
    if (auto parsed = base::parse_json(trimmed)) whole = std::move(*parsed);
  }
  if (format == OutputFormat::Json && whole && !is_error_line(*whole)) {
    if (auto keyed = text_of_value(*whole)) {
      return FinalText{std::move(keyed->text), "json:" + keyed->key};
    }
    // A document over many lines is no line of its own for the line rules below.
    if (auto answer = conversation_answer(*whole)) {
      return FinalText{std::move(*answer), "json:messages"};
    }
  }
  return pick(gather(stdout_text, format, whole), format);
}

std::optional<FinalText> final_text_of_document(const base::Json& whole, OutputFormat format) {
  if (format == OutputFormat::Text) return std::nullopt;
  if (format == OutputFormat::Json && !is_error_line(whole)) {
    if (auto keyed = text_of_value(whole)) {
      return FinalText{std::move(keyed->text), "json:" + keyed->key};
    }
  }
  Candidates c;
  c.feed_line(whole, format);
  if (whole.is_array()) {
    for (const base::Json& element : whole) c.feed_element(element, format);
  } else {
    c.feed_element(whole, format);
  }
  return pick(std::move(c), format);
}

std::optional<FinalText> FinalTextOfLines::finish() {
  return pick(std::move(*candidates_), format_);
}

namespace {

std::optional<FinalText> pick(Candidates c, OutputFormat format) {
  if (format == OutputFormat::Json) {
    if (c.has_opencode_parts) return FinalText{std::move(c.opencode_parts), "json:opencode-parts"};
    if (c.codex_message) return FinalText{std::move(*c.codex_message), "json:codex-agent-message"};
    if (c.copilot_message) {
      return FinalText{std::move(*c.copilot_message), "json:copilot-assistant-message"};
    }
    if (c.conversation) return FinalText{std::move(*c.conversation), "json:messages"};
    if (c.content_blocks) return FinalText{std::move(*c.content_blocks), "content-blocks:text"};
    return std::nullopt;
  }
  // What followed the last turn's end (a turn cut short), else that turn's answer.
  if (auto answer = c.take_stream_answer()) return answer;
  return std::move(c.ended_turn);
}

}  // namespace

}  // namespace bridlewick
