#pragma once

#include <optional>
#include <string>
#include <variant>

#include "driver/domain/adapters/usage/usage_payloads.hpp"

namespace bridlewick {

// Which account a probe speaks for, by the variable that selects it. A token's value is never
// kept: an env_secret selector names its variable only.
namespace selector {
struct Ambient {
  bool operator==(const Ambient&) const = default;
};
struct EnvPath {
  std::string env;
  std::string path;
  bool operator==(const EnvPath&) const = default;
};
struct EnvSecret {
  std::string env;
  bool operator==(const EnvSecret&) const = default;
};
}  // namespace selector

using AccountSelector = std::variant<selector::Ambient, selector::EnvPath, selector::EnvSecret>;

// The usage report of one harness identity, members in the order the health report writes
// them.
struct IdentityUsageReport {
  std::string harness;  // the registry id of the identity's base harness
  std::optional<std::string> variant;
  AccountSelector selector;
  AuthMode auth_mode = AuthMode::Unknown;
  std::optional<std::string> plan;
  UsageAvailability availability;
  ResetCredits reset_credits = reset_credits::NoReader{};

  bool operator==(const IdentityUsageReport&) const = default;
};

}  // namespace bridlewick
