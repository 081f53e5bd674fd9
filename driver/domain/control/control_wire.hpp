#pragma once

// The two lines of the control socket's protocol: the request a client writes and the reply
// the run answers with. Both sides of the socket use these, so the bytes are fixed here once.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "driver/domain/harness/harness_descriptor.hpp"

namespace bridlewick {

inline constexpr std::uint32_t kControlProtocolVersion = 2;
inline constexpr std::size_t kMaxInterruptInputChars = 8192;

// The one verb a control request names.
inline constexpr std::string_view kInterruptVerb = "interrupt";
inline constexpr std::array<std::string_view, 1> kControlVerbWords = {kInterruptVerb};

// Why a control request was not served, in wire order; the reply and the run's report carry the
// word, and the program's interrupt verb reads it back.
// `turn_starting`: a redirection of a turn whose server is still coming up, before its prompt.
enum class RefusalReason { Unsupported, NoActiveTurn, NotRunning, TurnStarting };

inline constexpr auto kRefusalReasonWords = std::to_array<std::string_view>(
    {"unsupported", "no_active_turn", "not_running", "turn_starting"});

std::string_view refusal_reason_word(RefusalReason reason);
std::optional<RefusalReason> parse_refusal_reason(std::string_view word);

// One interrupt request: the protocol version and the optional redirection text.
struct RequestWire {
  std::uint32_t v = kControlProtocolVersion;
  std::optional<std::string> input;
  bool operator==(const RequestWire&) const = default;
};

// The interrupt reached the live turn by `mechanism`; `redirected` when it carried input.
struct InterruptServed {
  ControlMechanism mechanism = ControlMechanism::ClaudeControlRequest;
  bool redirected = false;
  bool operator==(const InterruptServed&) const = default;
};

// The interrupt did not reach a turn: a full sentence and the reason word.
struct InterruptRefused {
  std::string error;
  RefusalReason reason = RefusalReason::NotRunning;
  bool operator==(const InterruptRefused&) const = default;
};

using ControlReply = std::variant<InterruptServed, InterruptRefused>;

// Reads one request line. The error is the reply's whole error text: a version mismatch as
// it is, every other fault as "malformed control request: {} at line {} column {}".
std::expected<RequestWire, std::string> parse_control_request(std::string_view line);

// The checks a redirection text must pass (blank, length, control characters), for clients
// that refuse a bad input before they connect.
std::expected<void, std::string> check_interrupt_text(std::string_view text);

// The request as one compact JSON line, as `bridlewick interrupt` sends it.
std::string write_control_request(const RequestWire& request);

// The reply as one compact JSON line: keys v, ok, mechanism, redirected, error, reason.
std::string write_control_reply(const ControlReply& reply);

// Reads a reply line back and checks the frame's invariants; the error names the first one
// broken, or the JSON reader's fault.
std::expected<ControlReply, std::string> parse_control_reply(std::string_view text);

}  // namespace bridlewick
