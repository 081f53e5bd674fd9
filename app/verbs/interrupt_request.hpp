#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/runstore/control_record.hpp"
#include "driver/domain/control/control_wire.hpp"

namespace tessaloom {

// The result of an interrupt request that got as far as deciding.
namespace interrupt_outcome {
// The live turn took the request: it stopped, and was redirected when input was given. A stop
// says what it does to the member (`effect`).
struct Delivered {
  std::optional<std::string> effect;
  bool operator==(const Delivered&) const = default;
};
// Nothing was interrupted; the text says why.
struct NotDelivered {
  std::string text;
  bool operator==(const NotDelivered&) const = default;
};
// The harness driver's executable could not be run, or its answer could not be read.
struct Failed {
  std::string text;
  bool operator==(const Failed&) const = default;
};
// The executable gave no readable answer and ended with exit status 2 (it refused its command
// line); the text is its trimmed standard error.
struct InputRefused {
  std::string text;
  bool operator==(const InputRefused&) const = default;
};
}  // namespace interrupt_outcome

using InterruptOutcome = std::variant<interrupt_outcome::Delivered, interrupt_outcome::NotDelivered,
                                      interrupt_outcome::Failed, interrupt_outcome::InputRefused>;

// The version of the control protocol whose reply frames this build reads.
inline constexpr std::uint32_t kControlProtocolVersion = 2;

// The reply frame that `bridlewick interrupt` prints, as the interrupt verb reads it.
struct ResponseWire {
  std::uint32_t v = 0;  // the control protocol version
  bool ok = false;      // whether the request was accepted
  std::optional<std::string> error;
  std::optional<bridlewick::RefusalReason> reason;
  bool redirected = false;               // whether a redirection was delivered
  std::optional<std::string> mechanism;  // a control mechanism name

  bool operator==(const ResponseWire&) const = default;
};

// What the interrupt verb reports for a refusal with this reason.
std::string_view refusal_reason_text(bridlewick::RefusalReason reason);

// Reads a standard output as exactly one frame (white space around it allowed, keys other than
// the six ignored, a repeated key refused) and checks the frame's invariants in order. Gives the
// description of the first failure: the JSON reader's, or the broken invariant's text.
std::expected<ResponseWire, std::string> read_response_wire(std::string_view text);

// The arguments after the program: "interrupt", the session, the session directory when the
// address has one, the working directory, "--format json --compact", and "--input" with the
// text unchanged when there is one.
std::vector<std::string> interrupt_arguments(const Address& address,
                                             const std::optional<std::string>& input);

// Runs `<program> interrupt` for the address (its standard input the null device, its output
// and error captured whole, waited for without a time limit) and turns its reply frame into an
// outcome. Never fails otherwise: a program that cannot be started or answers nothing readable
// is a `Failed` outcome (`InputRefused` when it ended with status 2).
InterruptOutcome request_interrupt(std::string_view program, const Address& address,
                                   const std::optional<std::string>& input);

}  // namespace tessaloom
