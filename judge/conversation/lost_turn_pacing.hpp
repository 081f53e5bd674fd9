// How the conversation treats a worker turn it lost: which causes a new instruction may heal,
// which pass with time alone, and how long the loop waits before it tells the supervisor.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "judge/error/provider_error.hpp"

namespace vantorel {

// The waits of lost worker turns. A turn lost to a cause that passes with time (a rate limit,
// an overloaded service, a timeout) is waited out before the supervisor hears of it: the n-th
// lost turn in a row waits `pauses[n-1]`, or the wait the tool's own failure text asks for when
// that is longer. A tool that asks for more than `longest_wait` ends the loop at once, and so
// does the lost turn that comes after the last pause (the `pauses.size() + 1`-th in a row,
// whatever its cause), so a worker that cannot take a turn never spins the supervisor. The
// default pauses add up to more than a minute, the window most rate limits count in.
struct LostTurnPacing {
  std::vector<std::chrono::milliseconds> pauses{std::chrono::seconds(5), std::chrono::seconds(15),
                                                std::chrono::seconds(45)};
  std::chrono::milliseconds longest_wait{std::chrono::minutes(15)};

  // How many turns may be lost in a row before the loop gives up on the worker.
  std::uint32_t most_in_a_row() const { return static_cast<std::uint32_t>(pauses.size()) + 1; }
};

// Whether a new instruction could let the worker take its next turn after a turn lost to
// `kind`. A turn that could not start, an account the harness refuses, an unknown model, a
// spent quota or a cancelled turn fail the same way whatever the worker is told.
bool instruction_may_heal(ProviderFailureKind kind);

// Whether `kind` is a cause that passes with time: a rate limit, an overloaded service, a
// timeout.
bool passes_with_time(ProviderFailureKind kind);

// The wait a tool's failure text asks for, in the forms tools write it: "Retry-After: 30" (a bare
// number is seconds), "retry after 30 seconds", "try again in 20s", "try again in 1m30s",
// "Please try again in 2 minutes", "retryDelay: 34s". None when the text names no wait, or names
// it in a unit this does not know; an instant ("try again at Jan 1st, 2024 12:00 AM", an HTTP
// date) is not a wait.
std::optional<std::chrono::milliseconds> reported_wait(std::string_view text);

// The pause before the supervisor hears of the `in_a_row`-th lost turn in a row (counted from
// 1), lost to `kind` with the failure text `text`: the pacing's pause for a cause that passes
// with time (none for any other), or the tool's reported wait when that is longer. The error is
// why the loop gives up instead: the tool asks for a wait longer than the pacing's longest.
std::expected<std::chrono::milliseconds, std::string> lost_turn_pause(const LostTurnPacing& pacing,
                                                                      std::uint32_t in_a_row,
                                                                      ProviderFailureKind kind,
                                                                      std::string_view text);

// A wait in words: "45 s", "15 min", "1 h 30 min", "250 ms".
std::string wait_words(std::chrono::milliseconds wait);

}  // namespace vantorel
