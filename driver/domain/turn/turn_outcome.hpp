#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace bridlewick {

// How a turn ended, in record order. `spawn-error` is the one hyphenated word.
enum class TurnStatus { Ok, Nonzero, Timeout, Cancelled, SpawnError, Skipped, Planned };

inline constexpr std::array<std::string_view, 7> kTurnStatusWords = {
    "ok", "nonzero", "timeout", "cancelled", "spawn-error", "skipped", "planned"};

inline std::string_view turn_status_word(TurnStatus status) {
  return kTurnStatusWords[static_cast<std::size_t>(status)];
}

// The classified cause of a failed turn, in record order.
enum class FailureKind {
  Auth,
  RateLimit,
  ModelNotFound,
  Quota,
  SessionNotFound,
  ToolDeferred,
  UntrustedDirectory,
  InputTooLarge,
  ModelMismatch,
  ServerOverloaded,
};

// Whether a failed turn had already done work. A record without a value has none at all,
// which differs from `None`.
enum class WorkDone { Done, None };

inline constexpr std::array<std::string_view, 10> kFailureKindWords = {"auth",
                                                                       "rate_limit",
                                                                       "model_not_found",
                                                                       "quota",
                                                                       "session_not_found",
                                                                       "tool_deferred",
                                                                       "untrusted_directory",
                                                                       "input_too_large",
                                                                       "model_mismatch",
                                                                       "server_overloaded"};
inline constexpr std::array<std::string_view, 2> kWorkDoneWords = {"done", "none"};

inline std::string_view failure_kind_word(FailureKind kind) {
  return kFailureKindWords[static_cast<std::size_t>(kind)];
}
inline std::string_view work_done_word(WorkDone work) {
  return kWorkDoneWords[static_cast<std::size_t>(work)];
}

std::optional<FailureKind> parse_failure_kind(std::string_view word);

}  // namespace bridlewick
