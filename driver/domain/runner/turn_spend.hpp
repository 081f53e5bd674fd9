#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "driver/domain/turn/usage.hpp"

namespace bridlewick {

struct ChildTurnOutput;
struct UsageReading;

// Which members of a harness's usage readings count over its whole native session (the total
// the session has reached) rather than over the one run that printed them.
struct RunningTotals {
  bool tokens = false;
  bool cost = false;

  bool any() const { return tokens || cost; }
  bool operator==(const RunningTotals&) const = default;
};

// The members of `harness`'s usage readings that are its session's running totals; none for an
// id the table does not name.
RunningTotals running_totals_of(std::string_view harness);

// What one run of a turn reported spending, as its harness printed it (running totals as they
// are): its usage reading, the native session it ran in and how long it ran.
struct RunSpend {
  std::optional<Usage> reported;
  std::optional<std::string> session_id;
  std::optional<unsigned __int128> duration_ms;
};

// The usage a finished run reported: for a harness told to write its usage into a file, that
// file, else the stats footer on its standard error, whatever its standard output holds; for
// every other harness, what its standard output says.
std::optional<UsageReading> reported_usage(const ChildTurnOutput& output);

// The spend a finished run's output shows; nothing reported for a child that never ran.
RunSpend run_spend_of(const ChildTurnOutput& output);

// The native session a job's turn runs in: a new one, or one it continues (resumes, or forks,
// whose fork carries on its parent's totals), with the running totals that session had
// reached (none: not known, as for a session resumed by its token alone; a null member: not
// known either, as an earlier turn did not say it).
struct SessionStart {
  bool continues = false;
  std::optional<Usage> totals;

  static SessionStart fresh() { return {}; }
  static SessionStart continuing(std::optional<Usage> totals) { return {true, std::move(totals)}; }
  bool operator==(const SessionStart&) const = default;
};

// What a job's turn has spent over its runs so far: each run's own share of its usage (a running
// total less what the same session had reached before that run; a total below that is a count
// the harness started afresh), the shares summed, and the runs' durations summed. A member whose
// share cannot be told (a running total of a session whose earlier totals are not known) is left
// out of the sum whatever the other runs add. It also keeps the running totals last reported in
// the session the last run ran in, which a named session's record carries to its next turn.
class TurnSpend {
 public:
  TurnSpend() = default;  // a new session, no run yet
  explicit TurnSpend(SessionStart start) : start_(std::move(start)) {}

  // One run's part: its own share (a member whose share cannot be told is absent) and the
  // running totals it reported (none when it reported none).
  struct RunShare {
    Usage own;
    std::optional<Usage> totals;
  };

  // Adds one run of `harness`'s turn; answers that run's part.
  RunShare add_run(std::string_view harness, const RunSpend& run);

  // Every run's share summed.
  Usage own() const;
  // The running totals last reported in the last run's session; none when no run reported any.
  const std::optional<Usage>& session_totals() const { return last_totals_; }
  // Every run's duration summed; none when no run had one.
  std::optional<unsigned __int128> duration_ms() const { return duration_ms_; }
  // Where a turn that continues (or forks) the last run's session starts: the totals last
  // reported there, else those the turn itself started from.
  SessionStart continued() const;

 private:
  SessionStart start_;
  Usage sum_;
  std::array<bool, 5> unknown_{};  // by member, in the order of `Usage`
  std::optional<std::string> last_session_;
  std::optional<Usage> last_totals_;
  std::optional<unsigned __int128> duration_ms_;
};

// The members of a turn's usage whose own share could not be told: absent from `own` while the
// session's running totals report them.
RunningTotals unsplit_usage(const Usage& own, const std::optional<Usage>& session_totals);

// "token counts", "cost" or "token counts and cost"; empty for none.
std::string_view running_totals_words(RunningTotals members);

}  // namespace bridlewick
