#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/run/control_record.hpp"
#include "app/verbs/interrupt_outcome.hpp"

namespace tessaloom {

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
