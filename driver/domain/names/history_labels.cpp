// KEY=VALUE labels of a run's history: parsing, checking and their JSON object.
#include "driver/domain/names/history_labels.hpp"

#include <fmt/format.h>

#include "base/json/compact_object.hpp"
#include "base/text/utf8.hpp"
#include "base/text/ascii.hpp"

namespace bridlewick {
namespace {

bool key_is_valid(std::string_view key) {
  // The first character has the stricter rule: "a.b" and "a-" pass, while ".a" and "-a" do not.
  // The size is in bytes, which equals characters for a valid key since the loop below refuses
  // everything outside ASCII.
  if (key.empty() || key.size() > kHistoryLabelKeyMax || !base::is_ascii_alnum(key.front())) {
    return false;
  }
  for (char c : key) {
    if (!base::is_ascii_alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

bool has_control_character(std::string_view text) {
  // Steps by decoded code point instead of by byte, so the later bytes of a multi-byte character
  // are not tested on their own.
  for (std::size_t pos = 0; pos < text.size();) {
    const base::Utf8Step step = base::decode_utf8_at(text, pos);
    const char32_t c = step.code_point;
    if (base::is_control_code_point(c)) return true;
    pos += step.length;
  }
  return false;
}

}  // namespace

std::optional<std::string> check_history_label(std::string_view key, std::string_view value) {
  // The key is checked first, so the messages about the value below quote a key already known to
  // be well formed.
  if (!key_is_valid(key)) {
    return fmt::format(
        "invalid history label key `{}`: expected 1-{} ASCII letters, digits, `.`, `_`, or `-`, "
        "beginning with a letter or digit",
        key, kHistoryLabelKeyMax);
  }
  if (value.empty()) return fmt::format("invalid history label `{}`: value must not be empty", key);
  // The limit counts characters, not bytes: 256 two-byte letters take 512 bytes and still pass.
  if (base::utf8_char_count(value) > kHistoryLabelValueMax) {
    return fmt::format("invalid history label `{}`: value exceeds {} characters", key,
                       kHistoryLabelValueMax);
  }
  if (has_control_character(value)) {
    return fmt::format("invalid history label `{}`: value must not contain control characters",
                       key);
  }
  return std::nullopt;
}

std::expected<std::pair<std::string, std::string>, std::string> parse_history_label(
    std::string_view text) {
  // "a=b=c" gives key "a" and value "b=c". Text such as "=x" or "a=" also splits, and is then
  // refused by check_history_label for its empty key or value.
  const auto eq = text.find('=');
  if (eq == std::string_view::npos) {
    return std::unexpected(fmt::format("invalid history label `{}`: expected KEY=VALUE", text));
  }
  const std::string_view key = text.substr(0, eq);
  const std::string_view value = text.substr(eq + 1);
  if (auto error = check_history_label(key, value)) return std::unexpected(std::move(*error));
  return std::pair<std::string, std::string>(std::string(key), std::string(value));
}

void write_history_labels(base::CompactObject& object, std::string_view key,
                          const HistoryLabels& labels) {
  std::string inner;
  base::CompactObject map(inner);
  for (const auto& [k, v] : labels) map.text(k, v);
  // The inner object must be closed before its text is handed on, because raw is given the
  // finished JSON as the member's value.
  map.close();
  object.raw(key, inner);
}

}  // namespace bridlewick
