// Reading a judge's verdict line strictly: one JSON value on the last non-blank line, of the
// verdict's shape, whose value has the query's type.

#include "judge/verdict/verdict_line.hpp"

#include "base/json/json_reader.hpp"
#include "base/record/record_messages.hpp"
#include "base/text/utf8.hpp"
#include "judge/verdict/answer_lines.hpp"
#include "base/json/json.hpp"

namespace vantorel {
namespace {

// Fills the expected part of the message when the line is valid JSON but neither an object nor an
// array.
constexpr std::string_view kVerdictShape = "struct VerdictLine";

// A typing failure, placed where the reader stopped: the end of the line.
std::string at_end(std::string message, std::string_view line) {
  // Counts characters rather than bytes, so a multi-byte letter in the reason moves the column by
  // one. For `{"value": true, "reason": 5}` the result is column 28.
  return std::move(message) + " at line 1 column " + std::to_string(base::utf8_char_count(line));
}

// Checks everything except the type of the value, which depends on the judge's kind and is left to
// `parse_verdict_line`. The error string already includes its position.
std::expected<std::pair<base::Json, std::string>, std::string> read_shape(std::string_view line) {
  // Refusing repeated keys keeps a line such as `{"value": true, "value": false}` from yielding
  // either verdict.
  auto parsed = base::parse_json(line, base::JsonReadOptions{.refuse_duplicate_keys = true});
  if (!parsed) return std::unexpected(parsed.error().render());
  const base::Json& json = *parsed;
  // Both pointers refer into `parsed` and stay null for a part that is absent, so they are valid
  // only within this function.
  const base::Json* value = nullptr;
  const base::Json* reason = nullptr;
  if (json.is_object()) {
    if (auto found = json.find("value"); found != json.end()) value = &*found;
    if (auto found = json.find("reason"); found != json.end()) reason = &*found;
    if (!value) return std::unexpected(at_end(base::missing_field_message("value"), line));
  } else if (json.is_array()) {
    // One element is a value without a reason. The size must be checked before `json[0]` is read.
    if (json.empty() || json.size() > 2) {
      return std::unexpected(at_end(
          base::invalid_length_message(json.size(), "struct VerdictLine with 2 elements"), line));
    }
    value = &json[0];
    if (json.size() == 2) reason = &json[1];
  } else {
    return std::unexpected(at_end(base::invalid_type_message(json, kVerdictShape), line));
  }
  // An absent reason is fine, but one that is present must be a string; `"reason": null` is
  // therefore refused.
  if (reason && !reason->is_string()) {
    return std::unexpected(at_end(base::invalid_type_message(*reason, "a string"), line));
  }
  // Copies the value out, because `parsed` ends with this call.
  return std::pair{*value, reason ? reason->get<std::string>() : std::string()};
}

ProviderError protocol(std::string_view context, std::string message) {
  return ProviderError::unreadable_answer(std::string(context), std::move(message));
}

}  // namespace

std::expected<VerdictLine, ProviderError> parse_verdict_line(std::string_view context,
                                                             JudgeKind kind,
                                                             std::string_view answer) {
  // A view into `answer`, already trimmed, so columns in later messages count from the first
  // non-blank character of that line.
  const std::string_view line = last_non_blank_line(answer);
  if (line.empty())
    return std::unexpected(protocol(context, "judge returned no non-empty answer-text line"));
  auto shape = read_shape(line);
  if (!shape) {
    return std::unexpected(protocol(context, "judge verdict was not valid JSON: " + shape.error() +
                                                 "; got: " + std::string(line)));
  }
  // Binds by reference to the local result, which lets the reason be moved out below.
  auto& [value, reason] = *shape;
  // Nothing is converted between kinds: `1` is no bool and `"7"` is no number.
  if (kind == JudgeKind::boolean) {
    if (!value.is_boolean()) {
      return std::unexpected(protocol(
          context, "boolean judge `value` was not a bool: " + base::to_compact_json(value)));
    }
    return VerdictLine{value.get<bool>(), std::move(reason)};
  }
  if (!value.is_number()) {
    return std::unexpected(protocol(
        context, "numeric judge `value` was not a number: " + base::to_compact_json(value)));
  }
  // Integers are widened here, so `7` is returned as 7.0.
  return VerdictLine{value.get<double>(), std::move(reason)};
}

}  // namespace vantorel
