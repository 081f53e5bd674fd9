#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/json_writer.hpp"
#include "base/json/json.hpp"

namespace bridlewick {

enum class AuthMode { Subscription, ApiKey, Unknown };

enum class UnavailableReason {
  ApiKeyAuth,
  NotLoggedIn,
  NoWindowsReported,
  NoPlanQuota,
  NoHeadroomReader
};

enum class WindowSecondsSource { Reported, InferredFromId, Unknown };

enum class CreditUnit { AiCredits, Unspecified };

// The entitlement block of a metered window that reports its credits.
struct WindowEntitlement {
  std::uint64_t entitlement = 0;
  std::uint64_t used = 0;
  std::int64_t remaining = 0;
  bool has_quota = false;
  bool overage_permitted = false;
  CreditUnit unit = CreditUnit::Unspecified;
  bool operator==(const WindowEntitlement&) const = default;
};

// How much of a window is used: unlimited, or a finite, non-negative percentage.
struct WindowUsage {
  bool unlimited = false;
  double used_percent = 0;
  std::optional<WindowEntitlement> entitlement;
  bool operator==(const WindowUsage&) const = default;
};

// One quota window of an account.
struct UsageWindow {
  std::string name;
  std::optional<std::string> label;
  WindowUsage usage;
  WindowSecondsSource window_seconds_source = WindowSecondsSource::Unknown;
  std::uint64_t window_seconds = 0;  // meaningful unless the source is unknown
  std::optional<std::string> resets_at;
  std::optional<std::string> scope;
  std::optional<bool> is_binding;
  bool operator==(const UsageWindow&) const = default;
};

namespace availability {
struct Unprobed {
  bool operator==(const Unprobed&) const = default;
};
struct ProbeFailed {
  std::string message;
  bool operator==(const ProbeFailed&) const = default;
};
struct BinaryMissing {
  std::string bin;
  bool operator==(const BinaryMissing&) const = default;
};
struct Available {
  std::vector<UsageWindow> windows;
  bool operator==(const Available&) const = default;
};
struct Unavailable {
  UnavailableReason reason;
  bool operator==(const Unavailable&) const = default;
};
}  // namespace availability

using UsageAvailability =
    std::variant<availability::Unprobed, availability::ProbeFailed, availability::BinaryMissing,
                 availability::Available, availability::Unavailable>;

// One of codex's rate-limit reset credits.
struct ResetCreditEntry {
  std::string id;
  std::optional<std::string> status;  // absent: "available"
  std::string reset_type;
  std::string granted_at;
  std::optional<std::string> expires_at;
  std::optional<std::string> title;
  std::optional<std::string> description;
  bool operator==(const ResetCreditEntry&) const = default;
};

namespace reset_credits {
struct Reported {
  std::optional<std::uint64_t> available_count;
  std::vector<ResetCreditEntry> credits;
  bool operator==(const Reported&) const = default;
};
struct NoReader {
  bool operator==(const NoReader&) const = default;
};
struct NoAnswer {
  bool operator==(const NoAnswer&) const = default;
};
struct NotReported {
  bool operator==(const NotReported&) const = default;
};
struct Unreadable {
  std::string message;
  bool operator==(const Unreadable&) const = default;
};
}  // namespace reset_credits

using ResetCredits =
    std::variant<reset_credits::Reported, reset_credits::NoReader, reset_credits::NoAnswer,
                 reset_credits::NotReported, reset_credits::Unreadable>;

// What one usage probe yields.
struct UsageProbeOutcome {
  UsageAvailability availability;
  std::optional<std::string> plan;
  ResetCredits reset_credits = reset_credits::NoAnswer{};
  AuthMode auth_mode = AuthMode::Unknown;
  bool operator==(const UsageProbeOutcome&) const = default;
};

// The four payload families; none fails: a payload of the wrong shape is a probe-failed
// outcome whose message names what was wrong.
UsageProbeOutcome read_claude_code_usage(const base::Json& payload);
UsageProbeOutcome read_codex_rate_limits(const base::Json& response);
UsageProbeOutcome read_copilot_quota(int http_status, std::string_view body);
UsageProbeOutcome read_cursor_about(const base::Json& value);

}  // namespace bridlewick
