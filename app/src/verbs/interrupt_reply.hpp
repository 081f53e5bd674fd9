#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tessaloom {

// The version of the control protocol whose reply frames this build reads.
inline constexpr std::uint32_t kControlProtocolVersion = 2;

// Why a live turn refused a control request.
enum class ControlRefusalReason { Unsupported, NoActiveTurn, NotRunning };

// The reply frame that `bridlewick interrupt` prints, as the interrupt verb reads it.
struct ResponseWire {
  std::uint32_t v = 0;  // the control protocol version
  bool ok = false;      // whether the request was accepted
  std::optional<std::string> error;
  std::optional<ControlRefusalReason> reason;
  bool redirected = false;               // whether a redirection was delivered
  std::optional<std::string> mechanism;  // a control mechanism name

  bool operator==(const ResponseWire&) const = default;
};

// The wire word of a reason: "unsupported", "no_active_turn", "not_running".
std::string_view refusal_reason_word(ControlRefusalReason reason);

// What the interrupt verb reports for a refusal with this reason.
std::string_view refusal_reason_text(ControlRefusalReason reason);

// Reads a standard output as exactly one frame (white space around it allowed, keys other than
// the six ignored, a repeated key refused) and checks the frame's invariants in order. Gives the
// description of the first failure: the JSON reader's, or the broken invariant's text.
std::expected<ResponseWire, std::string> read_response_wire(std::string_view text);

}  // namespace tessaloom
