// Classifying a failed turn from what the harness printed: error lines of its JSON output,
// codex's failed-turn and error notifications, and the sentences tools print on failure, in a line
// or as their whole output.
#include "driver/domain/adapters/output/failure_classification.hpp"

#include <algorithm>
#include <array>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/text/ascii.hpp"
#include "base/text/bounded_capture.hpp"
#include "base/text/unicode_words.hpp"
#include "base/text/utf8.hpp"
#include "driver/domain/adapters/output/json_lines.hpp"
#include "driver/domain/adapters/output/output_signals.hpp"

namespace bridlewick {

namespace {

struct KeywordRow {
  FailureKind kind;
  std::initializer_list<std::string_view> words;
};

const std::array<KeywordRow, 5> kKeywordRows = {{
    // goose headless under a mode that asks before a tool call stops the whole turn at the first
    // such call: the posture it was run under is one it cannot keep.
    {FailureKind::ModelMismatch, {"tool approval required in non-interactive mode"}},
    {FailureKind::ModelNotFound,
     {"model not found", "model_not_found", "unknown model", "no such model", "invalid model",
      "is not a valid model"}},
    {FailureKind::RateLimit, {"rate limit", "rate-limit", "ratelimit", "too many requests", "429"}},
    {FailureKind::Quota,
     {"insufficient_quota", "quota", "credit balance", "out of credits", "billing",
      // cursor's spent plan
      "hit your usage limit"}},
    {FailureKind::Auth,
     {"unauthorized", "authentication", "not authenticated", "invalid api key", "missing api key",
      "no api key", "credentials", "forbidden", "401", "403",
      // cursor's refused key
      "api key is invalid"}},
}};

bool contains(std::string_view text, std::string_view phrase) {
  return text.find(phrase) != std::string_view::npos;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> phrases) {
  for (std::string_view p : phrases) {
    if (contains(text, p)) return true;
  }
  return false;
}

// Letters and digits for word boundaries, in the Unicode sense.
bool is_word_char(const base::Utf8Step& step) {
  return step.valid && base::is_unicode_alphanumeric(step.code_point);
}

bool word_char_before(std::string_view text, std::size_t pos) {
  return pos > 0 && is_word_char(base::decode_utf8_before(text, pos));
}

// The first two words after a position; a word is a maximal run of letters and digits.
std::array<std::string_view, 2> next_two_words(std::string_view text, std::size_t pos) {
  std::array<std::string_view, 2> words{};
  std::size_t found = 0;
  while (pos < text.size() && found < 2) {
    base::Utf8Step step = base::decode_utf8_at(text, pos);
    if (!is_word_char(step)) {
      pos += step.length;
      continue;
    }
    std::size_t start = pos;
    while (pos < text.size()) {
      base::Utf8Step s = base::decode_utf8_at(text, pos);
      if (!is_word_char(s)) break;
      pos += s.length;
    }
    words[found++] = text.substr(start, pos - start);
  }
  return words;
}

std::optional<FailureKind> usage_limit_in_lowered(std::string_view lowered) {
  constexpr std::string_view kHitYour = "hit your";
  for (std::size_t at = lowered.find(kHitYour); at != std::string_view::npos;
       at = lowered.find(kHitYour, at + 1)) {
    std::size_t after = at + kHitYour.size();
    if (word_char_before(lowered, at)) continue;
    if (after < lowered.size() && is_word_char(base::decode_utf8_at(lowered, after))) continue;
    auto words = next_two_words(lowered, after);
    if (words[0] == "limit" || words[1] == "limit") return FailureKind::Quota;
  }
  if (contains_any(lowered, {"weekly limit reached", "usage limit reached"})) {
    return FailureKind::Quota;
  }
  return std::nullopt;
}

// A keyword in the text; a status code ("429") only as a word of its own, with no letter or
// digit beside it: never digits of a longer number (a port 40301, a duration of 4290 ms) nor of
// an id ("6d42-401a-9484").
bool contains_keyword(std::string_view lowered, std::string_view word) {
  const bool numeric = std::all_of(word.begin(), word.end(), base::is_ascii_digit);
  for (std::size_t at = lowered.find(word); at != std::string_view::npos;
       at = lowered.find(word, at + 1)) {
    if (!numeric) return true;
    const std::size_t after = at + word.size();
    const bool word_after =
        after < lowered.size() && is_word_char(base::decode_utf8_at(lowered, after));
    if (!word_char_before(lowered, at) && !word_after) return true;
  }
  return false;
}

std::optional<FailureKind> keywords_in_lowered(std::string_view lowered) {
  for (const KeywordRow& row : kKeywordRows) {
    for (std::string_view word : row.words) {
      if (contains_keyword(lowered, word)) return row.kind;
    }
  }
  return std::nullopt;
}

// The harness's one-line JSON error object around the first `"input_error_code"` key.
std::optional<std::string> input_too_large_detail(std::string_view text) {
  constexpr std::string_view kKey = "\"input_error_code\"";
  std::size_t key = text.find(kKey);
  if (key == std::string_view::npos) return std::nullopt;
  std::size_t open = text.rfind('{', key);
  if (open == std::string_view::npos) return std::nullopt;
  std::size_t close = text.find('}', open);
  if (close == std::string_view::npos || close + 1 - open > 512) return std::nullopt;
  std::string_view span = text.substr(open, close + 1 - open);
  auto value = base::parse_json(span);
  if (!value || !value->is_object()) return std::nullopt;
  const std::string* code = string_member(*value, "input_error_code");
  if (code == nullptr || *code != "input_too_large") return std::nullopt;
  return std::string(span);
}

FailureSignal signal(FailureKind kind, std::string_view source) {
  return FailureSignal{kind, std::string(source), std::nullopt};
}

bool api_error_status_is(const base::Json& line, std::uint64_t code) {
  const base::Json* status = member(line, "api_error_status");
  return status != nullptr && status->is_number_unsigned() && status->get<std::uint64_t>() == code;
}

// An overloaded model service as Claude Code reports it in an error line once its own retries
// are spent: the service's 529 status, or its `overloaded_error` type, which the tool gives as an
// `error` object or quotes inside its result text. Only when nothing was billed.
bool is_claude_overload(FailureDialect dialect, const base::Json& line, std::string_view text,
                        bool no_billed) {
  if (dialect != FailureDialect::ClaudeCode || !no_billed) return false;
  return api_error_status_is(line, 529) || contains(text, "overloaded_error");
}

const std::string* nonblank(const std::string* text) {
  return text != nullptr && !base::is_blank(*text) ? text : nullptr;
}

// The text blocks of a message's content, joined: how Claude Code words an error it reports as
// the assistant's message.
std::string content_text(const base::Json& line) {
  const base::Json* message = object_member(line, "message");
  const base::Json* blocks = message != nullptr ? array_member(*message, "content") : nullptr;
  std::string joined;
  if (blocks == nullptr) return joined;
  for (const base::Json& block : *blocks) {
    const std::string* type = string_member(block, "type");
    const std::string* text = string_member(block, "text");
    if (type == nullptr || *type != "text" || text == nullptr) continue;
    if (!joined.empty()) joined.push_back('\n');
    joined += *text;
  }
  return joined;
}

// The sentence an error object or an error line carries: its message, as the services and the
// tools that relay them word it.
const std::string* error_message(const base::Json& error) {
  if (const std::string* text = nonblank(string_member(error, "message"))) return text;
  return nonblank(path_string(error, {"data", "message"}));
}

// The texts of an `errors` list joined ("Reached maximum number of turns (1)"): how Claude Code
// says why a turn that gave no result ended.
std::string errors_text(const base::Json& line) {
  std::string joined;
  const base::Json* errors = array_member(line, "errors");
  if (errors == nullptr) return joined;
  for (const base::Json& error : *errors) {
    const std::string* text = error.is_string() ? &error.get_ref<const std::string&>() : nullptr;
    if (nonblank(text) == nullptr) continue;
    if (!joined.empty()) joined += "; ";
    joined += *text;
  }
  return joined;
}

// What an error line says in words: the result text a tool gives for its failed turn, else the
// errors it lists, else the error it quotes, else its message; an error code alone is the last
// resort.
std::optional<std::string> error_line_sentence(const base::Json& line) {
  if (const std::string* result = nonblank(string_member(line, "result"))) return *result;
  if (std::string errors = errors_text(line); !errors.empty()) return errors;
  if (const base::Json* error = object_member(line, "error")) {
    if (const std::string* text = error_message(*error)) return *text;
  }
  if (const std::string* message = nonblank(string_member(line, "message"))) return *message;
  std::string content = content_text(line);
  if (!base::is_blank(content)) return content;
  if (const std::string* code = nonblank(string_member(line, "error"))) return *code;
  return std::nullopt;
}

// A refused request that names a rate limit: the service's `rate_limit_error` type, or its
// words. A plan whose usage or credit is spent is refused with the same status, and says so.
bool says_rate_limit(const base::Json& line, std::string_view sentence) {
  const std::string* type = string_member(line, "api_error_type");
  const base::Json* error = object_member(line, "error");
  const std::string* error_type = error != nullptr ? string_member(*error, "type") : nullptr;
  const std::string lowered = base::lower_case_for_matching(sentence);
  if (contains_any(lowered, {"usage limit", "quota", "credit", "billing"})) return false;
  if ((type != nullptr && *type == "rate_limit_error") ||
      (error_type != nullptr && *error_type == "rate_limit_error")) {
    return true;
  }
  return contains_any(lowered, {"rate limit", "rate-limit", "ratelimit", "too many requests"});
}

// What an error line says of its failure, every saying of it on its own line: its texts, the
// error types and code it names, and the status it reports. Never the rest of the line, whose
// ids, ports and timings hold digits that are no status ("127.0.0.1:40301" is no 403).
std::string error_line_words(const base::Json& line) {
  std::string words;
  auto say = [&](const std::string* text) {
    if (text == nullptr || base::is_blank(*text)) return;
    words += *text;
    words += '\n';
  };
  say(string_member(line, "result"));
  const std::string errors = errors_text(line);
  say(&errors);
  say(string_member(line, "message"));
  say(string_member(line, "error"));
  say(string_member(line, "api_error_type"));
  if (const base::Json* error = object_member(line, "error")) {
    say(error_message(*error));
    say(string_member(*error, "type"));
    say(string_member(*error, "code"));
  }
  const std::string content = content_text(line);
  say(&content);
  if (const base::Json* status = member(line, "api_error_status");
      status != nullptr && status->is_number_integer()) {
    words += "status " + base::to_compact_json(*status) + "\n";
  }
  return words;
}

// copilot's json lines end a failed turn with a `session.error` line: its words in
// `data.message`, and the HTTP status that failed it, if any, in `data.statusCode`.
const base::Json* session_error_data(const base::Json& line) {
  const std::string* type = string_member(line, "type");
  if (type == nullptr || *type != "session.error") return nullptr;
  return object_member(line, "data");
}

std::optional<FailureKind> session_error_kind(const base::Json& data) {
  std::string words;
  if (const std::string* message = string_member(data, "message")) words += *message;
  if (const base::Json* status = member(data, "statusCode");
      status != nullptr && status->is_number_integer()) {
    words += "\nstatus " + base::to_compact_json(*status);
  }
  return classify_failure_keywords(words);
}

std::optional<FailureKind> error_line_kind(FailureDialect dialect, const base::Json& line) {
  const std::string text = error_line_words(line);
  bool no_billed = !shows_billed_usage(line);
  if (auto kind = detect_usage_limit(dialect, text, no_billed)) return kind;
  if (auto kind = detect_login_required(dialect, text, no_billed)) return kind;
  if (no_billed && api_error_status_is(line, 429)) {
    const bool rate = says_rate_limit(line, error_line_sentence(line).value_or(std::string()));
    return rate ? FailureKind::RateLimit : FailureKind::Quota;
  }
  if (is_claude_overload(dialect, line, text, no_billed)) return FailureKind::ServerOverloaded;
  return classify_failure_keywords(text);
}

const base::Json* codex_error_object(const base::Json& line) {
  const std::string* type = string_member(line, "type");
  if (type != nullptr && *type == "turn.failed") return object_member(line, "error");
  const std::string* method = string_member(line, "method");
  const base::Json* params = member(line, "params");
  if (method == nullptr || params == nullptr || !params->is_object()) return nullptr;
  if (*method == "turn/completed") {
    const base::Json* turn = object_member(*params, "turn");
    const std::string* status = turn != nullptr ? string_member(*turn, "status") : nullptr;
    if (status == nullptr || *status != "failed") return nullptr;
    return object_member(*turn, "error");
  }
  if (*method == "error") {
    const base::Json* retry = member(*params, "willRetry");
    if (retry != nullptr && retry->is_boolean() && retry->get<bool>()) return nullptr;
    return object_member(*params, "error");
  }
  return nullptr;
}

std::optional<FailureKind> codex_error_kind(const base::Json& error) {
  for (std::string_view key : {"codexErrorInfo", "codex_error_info", "input_error_code"}) {
    const std::string* info = string_member(error, key);
    if (info != nullptr && (*info == "server_overloaded" || *info == "serverOverloaded")) {
      return FailureKind::ServerOverloaded;
    }
  }
  if (const std::string* info = string_member(error, "codexErrorInfo")) {
    if (*info == "usageLimitExceeded") return FailureKind::Quota;
    return std::nullopt;
  }
  // Without a code the message is all codex says: its HTTP failures read "unexpected status 401
  // Unauthorized: ...", "exceeded retry limit, last status: 429 Too Many Requests".
  if (const std::string* message = string_member(error, "message")) {
    std::string lowered = base::lower_case_for_matching(*message);
    if (contains_any(lowered, {"hit your usage limit", "reached your usage limit",
                               "usage limit reached", "usage limit exceeded"})) {
      return FailureKind::Quota;
    }
    if (auto kind = keywords_in_lowered(lowered)) return kind;
    if (contains(lowered, "overloaded") || contains_keyword(lowered, "529")) {
      return FailureKind::ServerOverloaded;
    }
  }
  return std::nullopt;
}

// A usage line: "Usage:" at the line's start followed by a synopsis, which names its arguments
// in brackets ("Usage: qwen [options] [command]", "Usage: codex exec [OPTIONS] [PROMPT]").
bool is_usage_line(std::string_view line) {
  constexpr std::string_view kUsage = "usage:";
  if (line.size() <= kUsage.size() ||
      !base::equals_ignoring_ascii_case(line.substr(0, kUsage.size()), kUsage)) {
    return false;
  }
  const std::string_view synopsis = line.substr(kUsage.size());
  return synopsis.front() == ' ' && synopsis.find_first_of("[<") != std::string_view::npos;
}

// A help text's synopsis without "Usage:": a program's name, then what it takes in brackets
// ("opencode run [message..]"). A log line ("[12:00] ...") or a sentence ("Error: ...") is none.
bool is_synopsis_line(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == 0 || space == std::string_view::npos) return false;
  const std::string_view program = line.substr(0, space);
  const bool named = std::all_of(program.begin(), program.end(), [](char c) {
    return base::is_ascii_alnum(c) || c == '-' || c == '_' || c == '.' || c == '/';
  });
  return named && line.find_first_of("[<", space) != std::string_view::npos;
}

// A section header of a help text, alone on its line at the line's start.
bool is_help_header(std::string_view line) {
  for (std::string_view header : {"Options:", "Positionals:", "Commands:", "Arguments:"}) {
    if (line == header) return true;
  }
  return false;
}

// One line of a stats footer's shape: a label at the line's start (a capital letter, then
// letters, digits, single blanks or parentheses), two or more blanks, and a value. `known` says
// whether the label is one copilot prints.
bool is_footer_line(std::string_view line, bool& known) {
  known = false;
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty() || !base::is_ascii_upper(line.front())) return false;
  const std::size_t gap = line.find("  ");
  if (gap == std::string_view::npos) return false;
  const std::string_view label = line.substr(0, gap);
  const bool plain_label = std::all_of(label.begin(), label.end(), [](char c) {
    return base::is_ascii_alnum(c) || c == ' ' || c == '(' || c == ')';
  });
  if (!plain_label || base::is_blank(line.substr(gap))) return false;
  for (std::string_view name : {"Changes", "Duration", "Tokens", "Resume"}) {
    if (label == name) known = true;
  }
  return true;
}

// The lines of a text, each without its line feed, with the offset it starts at.
struct TextLine {
  std::size_t at;
  std::string_view text;
};
std::vector<TextLine> lines_of(std::string_view text) {
  std::vector<TextLine> lines;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back({pos, text.substr(pos, end - pos)});
    pos = end + 1;
  }
  return lines;
}

// The paragraphs of a text: runs of non-blank lines, each trimmed, in order.
std::vector<std::string_view> paragraphs_of(std::string_view text) {
  std::vector<std::string_view> paragraphs;
  std::optional<std::size_t> start;
  std::size_t end = 0;
  for (const TextLine& line : lines_of(text)) {
    if (base::is_blank(line.text)) {
      if (start) paragraphs.push_back(base::trim_white_space(text.substr(*start, end - *start)));
      start.reset();
      continue;
    }
    if (!start) start = line.at;
    end = line.at + line.text.size();
  }
  if (start) paragraphs.push_back(base::trim_white_space(text.substr(*start, end - *start)));
  return paragraphs;
}

// Whether a paragraph says of itself that it reports an error or a failure.
bool calls_itself_failed(std::string_view paragraph) {
  const std::string lowered = base::lower_case_for_matching(paragraph);
  for (std::string_view word : {"error", "failed", "fatal"}) {
    for (std::size_t at = lowered.find(word); at != std::string::npos;
         at = lowered.find(word, at + 1)) {
      const std::size_t after = at + word.size();
      const bool word_after =
          after < lowered.size() && is_word_char(base::decode_utf8_at(lowered, after));
      if (!word_char_before(lowered, at) && !word_after) return true;
    }
  }
  return false;
}

// How much of a failure's paragraph its quote keeps from the start, and again from the end.
constexpr std::size_t kQuotedHeadBytes = 768;
constexpr std::size_t kQuotedTailBytes = 256;

}  // namespace

std::string_view before_stats_footer(std::string_view stderr_text) {
  const std::vector<TextLine> lines = lines_of(stderr_text);
  auto line = lines.rbegin();
  while (line != lines.rend() && base::is_blank(line->text)) ++line;
  // The footer's block: the last run of lines of its shape, from the first under one of
  // copilot's own labels down. A line of that shape above it under another label ("Rate limit
  // exceeded  try again in 20 seconds") is the tool's words, however close it stands.
  std::optional<std::size_t> footer_at;
  bool top_is_known = false;
  for (bool known = false; line != lines.rend() && is_footer_line(line->text, known); ++line) {
    if (known) footer_at = line->at;
    top_is_known = known;
  }
  if (!footer_at) return stderr_text;
  // The blank lines copilot leaves above its footer are the footer's too.
  for (; top_is_known && line != lines.rend() && base::is_blank(line->text); ++line) {
    footer_at = line->at;
  }
  return stderr_text.substr(0, *footer_at);
}

std::optional<std::string> failure_words_of_stream(FailureDialect dialect, std::string_view stream,
                                                   std::optional<FailureKind> kind) {
  if (dialect == FailureDialect::Copilot) stream = before_stats_footer(stream);
  if (const std::optional<UsageText> usage = find_usage_text(stream)) stream = usage->before;
  const std::vector<std::string_view> paragraphs = paragraphs_of(stream);
  if (paragraphs.empty()) return std::nullopt;
  std::optional<std::string_view> chosen;
  if (kind) {
    for (std::string_view paragraph : paragraphs) {
      const auto own = classify_failure_from_text(dialect, "", paragraph, true);
      if (own && own->kind == *kind) {
        chosen = paragraph;
        break;
      }
    }
  }
  for (std::string_view paragraph : paragraphs) {
    if (chosen) break;
    if (calls_itself_failed(paragraph)) chosen = paragraph;
  }
  if (!chosen) chosen = paragraphs.back();
  return base::head_and_tail(*chosen, "bridlewick", kQuotedHeadBytes, kQuotedTailBytes);
}

std::optional<UsageText> find_usage_text(std::string_view stream) {
  std::optional<std::size_t> usage_at;
  bool has_header = false;
  std::optional<bool> opens_as_help;
  for (std::size_t pos = 0; pos < stream.size() && !usage_at;) {
    std::size_t end = stream.find('\n', pos);
    if (end == std::string_view::npos) end = stream.size();
    std::string_view line = stream.substr(pos, end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (is_usage_line(line)) usage_at = pos;
    if (is_help_header(line)) has_header = true;
    if (!opens_as_help && !base::is_blank(line)) {
      opens_as_help = is_synopsis_line(line) || is_help_header(line);
    }
    pos = end + 1;
  }
  // A help text without a usage line is its synopsis and sections from the stream's start; a
  // section header after other words is only a line of what the tool printed.
  if (!usage_at && !(has_header && opens_as_help.value_or(false))) return std::nullopt;
  UsageText found;
  found.before = stream.substr(0, usage_at.value_or(0));
  for (std::size_t pos = 0; pos < found.before.size();) {
    std::size_t end = found.before.find('\n', pos);
    if (end == std::string_view::npos) end = found.before.size();
    const std::string_view line = base::trim_white_space(found.before.substr(pos, end - pos));
    if (!line.empty()) {
      found.first_line = std::string(line);
      break;
    }
    pos = end + 1;
  }
  return found;
}

bool is_error_line(const base::Json& line) {
  const base::Json* is_error = member(line, "is_error");
  if (is_error != nullptr && is_error->is_boolean() && is_error->get<bool>()) return true;
  const std::string* terminal = string_member(line, "terminal_reason");
  if (terminal != nullptr && *terminal == "api_error") return true;
  const base::Json* status = member(line, "api_error_status");
  return status != nullptr && status->is_number();
}

FailureDialect failure_dialect_of(std::string_view harness_id) {
  if (harness_id == "claude-code") return FailureDialect::ClaudeCode;
  if (harness_id == "codex") return FailureDialect::Codex;
  if (harness_id == "copilot") return FailureDialect::Copilot;
  return FailureDialect::Other;
}

std::optional<FailureKind> classify_failure_keywords(std::string_view text) {
  return keywords_in_lowered(base::lower_case_for_matching(text));
}

std::optional<FailureKind> detect_login_required(FailureDialect dialect, std::string_view text,
                                                 bool no_billed_usage) {
  if (dialect != FailureDialect::ClaudeCode || !no_billed_usage) return std::nullopt;
  std::string lowered = base::lower_case_for_matching(text);
  if (contains_any(lowered, {"not logged in", "please run /login"})) return FailureKind::Auth;
  return std::nullopt;
}

std::optional<FailureKind> detect_usage_limit(FailureDialect dialect, std::string_view text,
                                              bool no_billed_usage) {
  if (dialect != FailureDialect::ClaudeCode || !no_billed_usage) return std::nullopt;
  return usage_limit_in_lowered(base::lower_case_for_matching(text));
}

bool shows_billed_usage(const base::Json& line) {
  if (auto usage = line_usage(line)) {
    for (const auto& count : {usage->input_tokens, usage->output_tokens, usage->cache_read_tokens,
                              usage->cache_write_tokens}) {
      if (count && *count > 0) return true;
    }
    if (usage->cost_usd && *usage->cost_usd > 0) return true;
  }
  const base::Json* model_usage = object_member(line, "modelUsage");
  return model_usage != nullptr && !model_usage->empty();
}

bool output_shows_billed_usage(std::string_view stdout_text) {
  bool billed = false;
  for_each_output_element(stdout_text, [&](const base::Json& line) {
    if (!billed && shows_billed_usage(line)) billed = true;
  });
  return billed;
}

bool is_service_error_text(FailureDialect dialect, std::string_view text) {
  return dialect == FailureDialect::ClaudeCode && text.starts_with("API Error:");
}

std::optional<FailureSignal> classify_failure_from_text(FailureDialect dialect,
                                                        std::string_view stdout_text,
                                                        std::string_view stderr_text,
                                                        std::optional<bool> no_billed_usage) {
  bool no_billed = no_billed_usage ? *no_billed_usage : !output_shows_billed_usage(stdout_text);
  // A usage or help text lists every option the tool has, failures' words among them ("429",
  // "authentication"): only what a stream said before it can name a cause.
  auto before_usage = [](std::string_view stream) {
    const std::optional<UsageText> usage = find_usage_text(stream);
    return usage ? usage->before : stream;
  };
  stdout_text = before_usage(stdout_text);
  stderr_text = before_usage(stderr_text);
  // copilot's footer counts changed lines and tokens: "+401" or "↑ 429" is no status code.
  if (dialect == FailureDialect::Copilot) stderr_text = before_stats_footer(stderr_text);
  struct Stream {
    std::string_view name;
    std::string_view text;
    std::string lowered;
  };
  std::array<Stream, 2> streams = {
      {{"stderr", stderr_text, base::lower_case_for_matching(stderr_text)},
       {"stdout", stdout_text, base::lower_case_for_matching(stdout_text)}}};
  if (dialect == FailureDialect::ClaudeCode && no_billed) {
    for (const Stream& s : streams) {
      if (auto kind = usage_limit_in_lowered(s.lowered)) return signal(*kind, s.name);
    }
    for (const Stream& s : streams) {
      if (contains_any(s.lowered, {"not logged in", "please run /login"})) {
        return signal(FailureKind::Auth, s.name);
      }
    }
  }
  for (const Stream& s : streams) {
    if (contains(s.lowered, "not inside a trusted directory")) {
      return signal(FailureKind::UntrustedDirectory, s.name);
    }
    if (contains_any(s.lowered, {"input_too_large", "input exceeds the maximum length"})) {
      FailureSignal out = signal(FailureKind::InputTooLarge, s.name);
      out.detail = input_too_large_detail(s.text);
      return out;
    }
  }
  for (const Stream& s : streams) {
    if (contains_any(s.lowered,
                     {"no conversation found with session id", "no rollout found for thread id",
                      "session not found", "no saved session found with title",
                      "no saved session found with id"})) {
      return signal(FailureKind::SessionNotFound, s.name);
    }
  }
  for (const Stream& s : streams) {
    if (auto kind = keywords_in_lowered(s.lowered)) return signal(*kind, s.name);
  }
  return std::nullopt;
}

std::optional<FailureSignal> failure_signal_of_line(FailureDialect dialect,
                                                    const base::Json& line) {
  if (!line.is_object()) return std::nullopt;
  if (is_error_line(line)) {
    if (auto kind = error_line_kind(dialect, line)) return signal(*kind, "stdout");
  }
  if (const base::Json* data = session_error_data(line)) {
    if (auto kind = session_error_kind(*data)) return signal(*kind, "stdout");
  }
  if (dialect != FailureDialect::Codex) return std::nullopt;
  if (const base::Json* error = codex_error_object(line)) {
    if (auto kind = codex_error_kind(*error)) return signal(*kind, "stdout");
  }
  return std::nullopt;
}

std::optional<FailureSignal> classify_failure_from_json(FailureDialect dialect,
                                                        std::string_view stdout_text) {
  std::optional<FailureSignal> last;
  for_each_output_element(stdout_text, [&](const base::Json& line) {
    if (auto found = failure_signal_of_line(dialect, line)) last = std::move(found);
  });
  return last;
}

std::optional<std::string> failure_sentence_of_line(FailureDialect dialect,
                                                    const base::Json& line) {
  if (!line.is_object()) return std::nullopt;
  if (is_error_line(line)) {
    if (auto sentence = error_line_sentence(line)) return sentence;
  }
  if (dialect == FailureDialect::Codex) {
    if (const base::Json* error = codex_error_object(line)) {
      if (const std::string* text = error_message(*error)) return *text;
    }
  }
  if (const base::Json* data = session_error_data(line)) {
    if (const std::string* message = nonblank(string_member(*data, "message"))) return *message;
  }
  const std::string* type = string_member(line, "type");
  if (type == nullptr || *type != "error") return std::nullopt;
  if (const base::Json* error = object_member(line, "error")) {
    if (const std::string* text = error_message(*error)) return *text;
  }
  if (const std::string* message = nonblank(string_member(line, "message"))) return *message;
  return std::nullopt;
}

std::optional<std::string> failure_sentence_from_json(FailureDialect dialect,
                                                      std::string_view stdout_text) {
  std::optional<std::string> last;
  for_each_output_element(stdout_text, [&](const base::Json& line) {
    if (auto found = failure_sentence_of_line(dialect, line)) last = std::move(found);
  });
  if (last) last = std::string(base::trim_white_space(*last));
  return last;
}

std::optional<TurnEnding> turn_ending_of_line(const base::Json& line) {
  const std::string* type = string_member(line, "type");
  if (type == nullptr) return std::nullopt;
  TurnEnding ending;
  if (*type == "result") {
    ending.failed = is_error_line(line);
    if (ending.failed) ending.sentence = error_line_sentence(line);
  } else if (*type == "error" && string_member(line, "error") != nullptr) {
    // goose's stream-json ends a failed turn with the error's words in place of `complete`.
    ending.failed = true;
    ending.sentence = *string_member(line, "error");
  } else if (*type == "turn.failed") {
    ending.failed = true;
    if (const base::Json* error = object_member(line, "error")) {
      if (const std::string* text = error_message(*error)) ending.sentence = *text;
    }
  } else if (*type != "turn.completed") {
    return std::nullopt;
  }
  if (!ending.failed) return ending;
  if (ending.sentence) ending.sentence = std::string(base::trim_white_space(*ending.sentence));
  if (const std::string* terminal = string_member(line, "terminal_reason")) {
    ending.aborted = terminal->starts_with("aborted");
  }
  const std::string* subtype = nonblank(string_member(line, "subtype"));
  ending.subtype = subtype != nullptr ? *subtype : *type;
  return ending;
}

std::optional<TurnEnding> read_turn_ending(std::string_view stdout_text) {
  std::optional<TurnEnding> last;
  for_each_output_element(stdout_text, [&](const base::Json& line) {
    if (auto ending = turn_ending_of_line(line)) last = std::move(ending);
  });
  return last;
}

namespace {

// The three lines of goose's banner (its goose drawn beside the session, the model and the
// folder), each by how it begins once its leading blanks are gone.
constexpr std::array<std::string_view, 3> kBannerLines = {"__( O)>", "\\____)", "L L"};

// What goose says after the words of a failure.
constexpr std::string_view kRetryAdvice =
    "Please retry if you think this is a transient or recoverable error.";

// The first line of `text` and what follows its line feed.
std::pair<std::string_view, std::string_view> split_line(std::string_view text) {
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return {text, {}};
  return {text.substr(0, end), text.substr(end + 1)};
}

// The output without goose's banner, when it opens with one (blank lines before it aside).
std::string_view after_banner(std::string_view text) {
  std::string_view rest = text;
  auto [line, next] = split_line(rest);
  while (base::is_blank(line) && !next.empty()) {
    rest = next;
    std::tie(line, next) = split_line(rest);
  }
  for (std::string_view start : kBannerLines) {
    if (!base::trim_white_space(line).starts_with(start)) return text;
    rest = next;
    std::tie(line, next) = split_line(rest);
  }
  return rest;
}

}  // namespace

std::optional<std::string> whole_output_failure(std::string_view prefix,
                                                std::string_view stdout_text) {
  if (prefix.empty()) return std::nullopt;
  const std::string_view output = base::trim_white_space(after_banner(stdout_text));
  if (!output.starts_with(prefix)) return std::nullopt;
  std::string_view words = output.substr(prefix.size());
  const bool advised = words.ends_with(kRetryAdvice);
  if (advised) words.remove_suffix(kRetryAdvice.size());
  words = base::trim_white_space(words);
  // goose's words are one line, or one paragraph before its advice: a blank line inside them is
  // where an answer's own words would begin.
  for (std::string_view rest = words; !rest.empty();) {
    auto [line, next] = split_line(rest);
    if (base::is_blank(line) || (!advised && !next.empty())) return std::nullopt;
    rest = next;
  }
  return std::string(words);
}

}  // namespace bridlewick
