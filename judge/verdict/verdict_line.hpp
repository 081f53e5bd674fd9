#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "judge/config/judge_config.hpp"
#include "judge/engine/queries.hpp"
#include "judge/error/provider_error.hpp"

namespace vantorel {

// A judge's final answer line: the verdict value and its reason (empty when the line has none).
struct VerdictLine {
  JudgeValue value;
  std::string reason;

  bool operator==(const VerdictLine&) const = default;
};

// Reads the last non-blank line of a judge's answer as one JSON object {"value", "reason"} (or
// an array [value, reason]) and checks the value against the query's kind. A failure is a
// `Provider` error with `context` and kind `protocol`.
std::expected<VerdictLine, ProviderError> parse_verdict_line(std::string_view context,
                                                             JudgeKind kind,
                                                             std::string_view answer);

}  // namespace vantorel
