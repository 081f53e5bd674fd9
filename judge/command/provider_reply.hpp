#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/domain/turn/usage.hpp"
#include "judge/engine/queries.hpp"
#include "judge/engine/transcript.hpp"
#include "judge/error/provider_error.hpp"
#include "judge/provider_base/role_results.hpp"

namespace vantorel {

// The replies a command provider's child prints, one record per role. Each is read from a JSON
// object (keys in any order, keys it does not name ignored at every level, a repeated key
// refused) or from an array of its fields in the order declared here, trailing defaulted fields
// left out. Usage is the driver's usage record, as a command reports it.
using bridlewick::Usage;

// The completion decision as written; whether it is usable is the supervisor role's to decide.
struct SupervisorPayload {
  bool completion = false;
  std::optional<std::string> message;
  std::string reason;
  std::optional<Usage> usage;

  bool operator==(const SupervisorPayload&) const = default;
};

inline constexpr std::string_view kNoProviderOutput =
    "provider produced no output (expected one JSON response object)";

// A reply that could not be read: `Provider` with the role word, kind `Protocol`, "provider
// response was not valid JSON for `{role}`: {error}; got: {reply}" with the reply quoted
// (`quote_output`: whole unless it is long).
ProviderError provider_response_error(std::string_view role, std::string_view error,
                                      std::string_view reply);

// Reads a child's standard output as the reply `Payload` (one of the five records above): decoded
// as UTF-8 with invalid sequences replaced, trimmed of Unicode white space, then exactly one JSON
// value with nothing but JSON white space after it. Empty output is `kNoProviderOutput`
// (`Protocol`); anything unreadable is `provider_response_error`, whose error text ends with
// " at line {} column {}" where the reader stopped.
template <class Payload>
std::expected<Payload, ProviderError> read_provider_reply(std::string_view role,
                                                          std::string_view stdout_bytes);

}  // namespace vantorel
