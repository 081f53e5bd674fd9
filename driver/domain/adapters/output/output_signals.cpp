// The small signals of a finished turn's output besides its text and events: billed usage,
// the session id to continue under, and a deferred tool call. Every reader walks the values
// forward and keeps what a walk from the end would have found first; output that is one JSON
// array (Qwen Code's json, Claude Code's verbose json) is walked as its messages.
#include "driver/domain/adapters/output/output_signals.hpp"

#include "base/json/json.hpp"
#include "driver/domain/adapters/output/json_lines.hpp"

namespace bridlewick {

namespace {

void read_count(const base::Json& object, std::string_view key, std::optional<std::uint64_t>& out) {
  if (const base::Json* m = member(object, key)) out = non_negative_integer(*m);
}

std::optional<double> number_value(const base::Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

// Adds a count when it is a non-negative integer; the sum appears with its first addend.
void add_count(const base::Json& object, std::string_view key, std::optional<std::uint64_t>& sum) {
  const base::Json* m = member(object, key);
  if (m == nullptr) return;
  if (auto n = non_negative_integer(*m)) sum = sum.value_or(0) + *n;
}

}  // namespace

std::optional<Usage> line_usage(const base::Json& value) {
  if (!value.is_object()) return std::nullopt;
  Usage usage;
  if (const base::Json* u = object_member(value, "usage")) {
    // cursor spells its counts in camel case; the snake-case name wins where both appear.
    read_count(*u, "inputTokens", usage.input_tokens);
    read_count(*u, "outputTokens", usage.output_tokens);
    read_count(*u, "cacheReadTokens", usage.cache_read_tokens);
    read_count(*u, "cacheWriteTokens", usage.cache_write_tokens);
    read_count(*u, "input_tokens", usage.input_tokens);
    read_count(*u, "output_tokens", usage.output_tokens);
    if (member(*u, "cache_read_input_tokens") != nullptr) {
      read_count(*u, "cache_read_input_tokens", usage.cache_read_tokens);
    } else {
      read_count(*u, "cached_input_tokens", usage.cache_read_tokens);
    }
    // codex names its cache writes differently; the other tools' name wins when both appear.
    if (member(*u, "cache_creation_input_tokens") != nullptr) {
      read_count(*u, "cache_creation_input_tokens", usage.cache_write_tokens);
    } else {
      read_count(*u, "cache_write_input_tokens", usage.cache_write_tokens);
    }
  }
  // goose counts a turn in its json document's `metadata`, beside the conversation, and on the
  // `complete` line that ends its stream-json.
  const base::Json* counts = nullptr;
  if (array_member(value, "messages") != nullptr) counts = object_member(value, "metadata");
  const std::string* type = string_member(value, "type");
  if (type != nullptr && *type == "complete") counts = &value;
  if (counts != nullptr) {
    read_count(*counts, "input_tokens", usage.input_tokens);
    read_count(*counts, "output_tokens", usage.output_tokens);
  }
  const base::Json* cost = member(value, "total_cost_usd");
  if (cost == nullptr) cost = member(value, "cost_usd");
  usage.cost_usd = number_value(cost);
  if (usage == Usage{}) return std::nullopt;
  return usage;
}

void UsageOfLines::feed(const base::Json& line) {
  if (auto usage = line_usage(line)) {
    last_record_ = std::move(usage);
    return;
  }
  if (last_record_) return;  // a record anywhere wins over every step sum
  const std::string* type = string_member(line, "type");
  const base::Json* part = object_member(line, "part");
  if (type == nullptr || *type != "step_finish" || part == nullptr) return;
  if (const base::Json* tokens = object_member(*part, "tokens")) {
    add_count(*tokens, "input", sums_.input_tokens);
    add_count(*tokens, "output", sums_.output_tokens);
    if (const base::Json* cache = object_member(*tokens, "cache")) {
      add_count(*cache, "read", sums_.cache_read_tokens);
      add_count(*cache, "write", sums_.cache_write_tokens);
    }
  }
  if (auto cost = number_value(member(*part, "cost"))) {
    sums_.cost_usd = sums_.cost_usd.value_or(0.0) + *cost;
  }
}

std::optional<UsageReading> UsageOfLines::finish() const {
  if (last_record_) return UsageReading{*last_record_, "json"};
  if (sums_ != Usage{}) return UsageReading{sums_, "json:summed-steps"};
  return std::nullopt;
}

std::optional<UsageReading> extract_usage(std::string_view stdout_text) {
  UsageOfLines usage;
  for_each_output_element(stdout_text, [&](const base::Json& line) { usage.feed(line); });
  return usage.finish();
}

std::optional<std::string> session_id_of_line(const base::Json& line) {
  if (!line.is_object()) return std::nullopt;
  for (std::string_view key : {"session_id", "sessionID", "thread_id"}) {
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
