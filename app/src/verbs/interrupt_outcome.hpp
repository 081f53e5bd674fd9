#pragma once

#include <string>
#include <variant>

namespace tessaloom {

// The result of an interrupt request that got as far as deciding.
namespace interrupt_outcome {
// The live turn took the request: it stopped, and was redirected when input was given.
struct Delivered {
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

}  // namespace tessaloom
