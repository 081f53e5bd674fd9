// The small signals of a finished turn's output besides its text and events: billed usage,
// the session id to continue under, and a deferred tool call. Every reader walks the values
// forward and keeps what a walk from the end would have found first; output that is one JSON
// array (Qwen Code's json, Claude Code's verbose json) is walked as its messages.
#include "driver/domain/adapters/output/output_signals.hpp"

#include <algorithm>

#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/num/saturating.hpp"
#include "base/text/utf8.hpp"
#include "driver/domain/adapters/output/json_lines.hpp"

namespace bridlewick {

namespace {

// A count where a count is named; what cannot be one is refused when `refused` is given.
void read_count(const base::Json& object, std::string_view key, std::optional<std::uint64_t>& out,
                std::vector<std::string>* refused) {
  const base::Json* m = member(object, key);
  if (m == nullptr) return;
  std::vector<std::string> ignored;
  out = count_figure(*m, key, refused != nullptr ? *refused : ignored);
}

std::optional<double> read_dollars(const base::Json* value, std::string_view key,
                                   std::vector<std::string>* refused) {
  if (value == nullptr) return std::nullopt;
  std::vector<std::string> ignored;
  return cost_figure(*value, key, refused != nullptr ? *refused : ignored);
}

// Adds a count when it is a non-negative integer; the sum appears with its first addend.
void add_count(const base::Json& object, std::string_view key, std::optional<std::uint64_t>& sum,
               std::vector<std::string>& refused) {
  std::optional<std::uint64_t> count;
  read_count(object, key, count, &refused);
  if (count) sum = base::saturating_add(sum.value_or(0), *count);
}

std::optional<Usage> usage_of_line(const base::Json& value, std::vector<std::string>* refused) {
  if (!value.is_object()) return std::nullopt;
  Usage usage;
  if (const base::Json* u = object_member(value, "usage")) {
    // cursor spells its counts in camel case; the snake-case name wins where both appear.
    read_count(*u, "inputTokens", usage.input_tokens, refused);
    read_count(*u, "outputTokens", usage.output_tokens, refused);
    read_count(*u, "cacheReadTokens", usage.cache_read_tokens, refused);
    read_count(*u, "cacheWriteTokens", usage.cache_write_tokens, refused);
    read_count(*u, "input_tokens", usage.input_tokens, refused);
    read_count(*u, "output_tokens", usage.output_tokens, refused);
    if (member(*u, "cache_read_input_tokens") != nullptr) {
      read_count(*u, "cache_read_input_tokens", usage.cache_read_tokens, refused);
    } else {
      read_count(*u, "cached_input_tokens", usage.cache_read_tokens, refused);
    }
    // codex names its cache writes differently; the other tools' name wins when both appear.
    if (member(*u, "cache_creation_input_tokens") != nullptr) {
      read_count(*u, "cache_creation_input_tokens", usage.cache_write_tokens, refused);
    } else {
      read_count(*u, "cache_write_input_tokens", usage.cache_write_tokens, refused);
    }
  }
  // claude counts what each part of its turn spent per model as well, the requests its `usage`
  // leaves out included: a part stopped mid-answer (its `usage` all 0), a stopped second model
  // step (its `usage` the first step's). Its cost is what these counts cost, so the tokens are
  // taken from the same place.
  // Its one-shot json result has no such member: there `modelUsage`, what the process counted, is
  // the turn's, and is taken where `usage` says 0 (a turn claude ended as interrupted).
  const base::Json* models = object_member(value, "model_usage_since_last_result");
  if (models == nullptr && !usage.input_tokens.value_or(0) && !usage.output_tokens.value_or(0)) {
    models = object_member(value, "modelUsage");
  }
  if (models != nullptr && !models->empty()) {
    Usage counted;
    std::vector<std::string> ignored;
    std::vector<std::string>& said = refused != nullptr ? *refused : ignored;
    for (const auto& [name, counts] : models->items()) {
      if (!counts.is_object()) continue;
      add_count(counts, "inputTokens", counted.input_tokens, said);
      add_count(counts, "outputTokens", counted.output_tokens, said);
      add_count(counts, "cacheReadInputTokens", counted.cache_read_tokens, said);
      add_count(counts, "cacheCreationInputTokens", counted.cache_write_tokens, said);
    }
    if (counted.input_tokens || counted.output_tokens) {
      usage.input_tokens = counted.input_tokens;
      usage.output_tokens = counted.output_tokens;
      usage.cache_read_tokens = counted.cache_read_tokens;
      usage.cache_write_tokens = counted.cache_write_tokens;
    }
  }
  // goose counts a turn in its json document's `metadata`, beside the conversation, and on the
  // `complete` line that ends its stream-json.
  const base::Json* counts = nullptr;
  if (array_member(value, "messages") != nullptr) counts = object_member(value, "metadata");
  const std::string* type = string_member(value, "type");
  if (type != nullptr && *type == "complete") counts = &value;
  if (counts != nullptr) {
    read_count(*counts, "input_tokens", usage.input_tokens, refused);
    read_count(*counts, "output_tokens", usage.output_tokens, refused);
  }
  std::string_view cost_key = "total_cost_usd";
  const base::Json* cost = member(value, cost_key);
  if (cost == nullptr) cost = member(value, cost_key = "cost_usd");
  usage.cost_usd = read_dollars(cost, cost_key, refused);
  if (usage == Usage{}) return std::nullopt;
  return usage;
}

}  // namespace

std::optional<Usage> line_usage(const base::Json& value) {
  return usage_of_line(value, nullptr);
}

void UsageOfLines::feed(const base::Json& line) {
  if (auto usage = usage_of_line(line, &refused_)) {
    if (!records_) {
      records_ = std::move(usage);
      return;
    }
    // A run that took more than one part (a redirected turn) prints a record for each: each
    // part's tokens are its own, while a record's cost is the session's running total, which
    // never falls: a record that says less takes back nothing already billed.
    std::optional<double> cost = usage->cost_usd ? usage->cost_usd : records_->cost_usd;
    if (cost && records_->cost_usd) cost = std::max(*cost, *records_->cost_usd);
    usage->cost_usd.reset();
    add_usage(*records_, *usage);
    records_->cost_usd = cost;
    return;
  }
  if (records_) return;  // a record anywhere wins over every step sum
  const std::string* type = string_member(line, "type");
  const base::Json* part = object_member(line, "part");
  if (type == nullptr || *type != "step_finish" || part == nullptr) return;
  if (const base::Json* tokens = object_member(*part, "tokens")) {
    add_count(*tokens, "input", sums_.input_tokens, refused_);
    add_count(*tokens, "output", sums_.output_tokens, refused_);
    if (const base::Json* cache = object_member(*tokens, "cache")) {
      add_count(*cache, "read", sums_.cache_read_tokens, refused_);
      add_count(*cache, "write", sums_.cache_write_tokens, refused_);
    }
  }
  if (auto cost = read_dollars(member(*part, "cost"), "cost", &refused_)) {
    add_usage(sums_, Usage{.cost_usd = *cost});
  }
}

std::optional<UsageReading> UsageOfLines::finish() const {
  std::optional<UsageReading> reading;
  if (records_) {
    reading = UsageReading{*records_, "json"};
  } else if (sums_ != Usage{}) {
    reading = UsageReading{sums_, "json:summed-steps"};
  } else if (!refused_.empty()) {
    reading = UsageReading{Usage{}, "json"};
  }
  if (reading) reading->refused = refused_;
  return reading;
}

std::optional<UsageReading> extract_usage(std::string_view stdout_text) {
  UsageOfLines usage;
  for_each_output_element(stdout_text, [&](const base::Json& line) { usage.feed(line); });
  return usage.finish();
}

std::optional<UsageReading> usage_of_usage_file(std::string_view text) {
  auto document = base::parse_json(base::trim_white_space(text));
  if (!document || !document->is_object()) return std::nullopt;
  const base::Json* models = object_member(*document, "modelMetrics");
  if (models == nullptr) return std::nullopt;
  // copilot's accounting of a session no model served a request of: nothing spent, which is a
  // reading as much as any count.
  if (models->empty()) return UsageReading{Usage{0, 0, 0, 0, {}}, "usage-file"};
  Usage usage;
  std::vector<std::string> refused;
  for (const auto& [name, metrics] : models->items()) {
    const base::Json* counts = object_member(metrics, "usage");
    if (counts == nullptr) continue;
    add_count(*counts, "inputTokens", usage.input_tokens, refused);
    add_count(*counts, "outputTokens", usage.output_tokens, refused);
    add_count(*counts, "cacheReadTokens", usage.cache_read_tokens, refused);
    add_count(*counts, "cacheWriteTokens", usage.cache_write_tokens, refused);
  }
  if (usage == Usage{} && refused.empty()) return std::nullopt;
  return UsageReading{usage, "usage-file", std::move(refused)};
}

namespace {

// The plain count after `mark` in `line`, blanks between: digits ending the line or followed
// by a blank. An abbreviated figure ("1.2k") is no count we could read exactly.
std::optional<std::uint64_t> count_after(std::string_view line, std::string_view mark) {
  const std::size_t at = line.find(mark);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + mark.size());
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0 || digits > 19) return std::nullopt;
  if (digits < rest.size() && rest[digits] != ' ' && rest[digits] != '\t' && rest[digits] != '\r') {
    return std::nullopt;
  }
  return std::stoull(std::string(rest.substr(0, digits)));
}

}  // namespace

std::optional<UsageReading> usage_of_stderr_footer(std::string_view stderr_text) {
  std::optional<UsageReading> found;
  std::size_t pos = 0;
  while (pos <= stderr_text.size()) {
    std::size_t end = stderr_text.find('\n', pos);
    if (end == std::string_view::npos) end = stderr_text.size();
    const std::string_view line = base::trim_white_space(stderr_text.substr(pos, end - pos));
    pos = end + 1;
    if (!line.starts_with("Tokens ")) continue;
    auto in = count_after(line, "\u2191");
    auto out = count_after(line, "\u2193");
    if (!in || !out) continue;
    Usage usage;
    usage.input_tokens = in;
    usage.output_tokens = out;
    found = UsageReading{usage, "stderr:footer"};
  }
  return found;
}

std::optional<std::string> session_id_of_line(const base::Json& line) {
  if (!line.is_object()) return std::nullopt;
  for (std::string_view key : {"session_id", "sessionID", "sessionId", "thread_id"}) {
    const base::Json* m = member(line, key);
    if (m == nullptr) continue;
    if (m->is_string() && !m->get_ref<const std::string&>().empty()) return m->get<std::string>();
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> extract_session_id(std::string_view stdout_text) {
  std::optional<std::string> found;
  for_each_output_element(stdout_text, [&](const base::Json& line) {
    if (!found) found = session_id_of_line(line);
  });
  return found;
}

std::optional<DeferredToolUse> deferred_tool_use_of_line(const base::Json& line) {
  if (!line.is_object()) return std::nullopt;
  auto is_deferred = [&](std::string_view key) {
    const std::string* s = string_member(line, key);
    return s != nullptr && *s == "tool_deferred";
  };
  bool marked = is_deferred("stop_reason") || is_deferred("terminal_reason");
  const base::Json* deferred = object_member(line, "deferred_tool_use");
  const std::string* result = string_member(line, "result");
  bool counts = marked || (deferred != nullptr && (result == nullptr || result->empty()));
  if (!counts) return std::nullopt;
  DeferredToolUse use;
  if (deferred != nullptr) {
    const std::string* name = string_member(*deferred, "name");
    if (name != nullptr && !name->empty()) use.name = *name;
  }
  return use;
}

std::optional<DeferredToolUse> find_deferred_tool_use(std::string_view stdout_text) {
  std::optional<DeferredToolUse> last;
  for_each_output_element(stdout_text, [&](const base::Json& line) {
    if (auto use = deferred_tool_use_of_line(line)) last = std::move(use);
  });
  return last;
}

}  // namespace bridlewick
