// A turn's own spend: each run's share of what its harness reported, where some harnesses report
// what their whole session has used so far, summed over every run of the turn.
#include "driver/domain/runner/turn_spend.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "driver/domain/adapters/output/output_signals.hpp"
#include "driver/domain/adapters/output/turn_output.hpp"
#include "driver/domain/runner/child_turn_output.hpp"

namespace bridlewick {
namespace {

// What each harness's readings count over its session, as the real tools print them: codex's
// `turn.completed` usage is the thread's total; claude-code's result counts its own tokens but
// its `total_cost_usd` is the session's; qwen's result usage is the session's, its side
// requests included; copilot's usage file and stats footer count its session's tokens. The
// others report each turn's own.
struct RunningTotalsRow {
  std::string_view harness;
  RunningTotals members;
};
constexpr RunningTotalsRow kRunningTotals[] = {
    {"claude-code", {.tokens = false, .cost = true}},
    {"codex", {.tokens = true, .cost = false}},
    {"copilot", {.tokens = true, .cost = false}},
    {"qwen", {.tokens = true, .cost = false}},
};

// One member of `Usage`: where it is, its place in the member order, and whether it is a cost.
template <auto Member, std::size_t Index, bool Cost>
struct UsageMember {
  using Field = std::remove_cvref_t<decltype(std::declval<Usage&>().*Member)>;
  static constexpr auto member = Member;
  static constexpr std::size_t index = Index;
  static constexpr bool cost = Cost;
};

template <class Visit>
void for_each_member(Visit&& visit) {
  visit(UsageMember<&Usage::input_tokens, 0, false>{});
  visit(UsageMember<&Usage::output_tokens, 1, false>{});
  visit(UsageMember<&Usage::cache_read_tokens, 2, false>{});
  visit(UsageMember<&Usage::cache_write_tokens, 3, false>{});
  visit(UsageMember<&Usage::cost_usd, 4, true>{});
}

bool counts_over_session(RunningTotals running, bool cost) {
  return cost ? running.cost : running.tokens;
}

// A running total's share over what the session had reached: the difference, or the figure
// itself when it is below (the harness counted afresh).
template <class T>
T share_of(T total, T before) {
  if (total < before) return total;
  if constexpr (std::is_floating_point_v<T>) return round_dollars(total - before);
  return total - before;
}

}  // namespace

RunningTotals running_totals_of(std::string_view harness) {
  const auto* row = std::find_if(std::begin(kRunningTotals), std::end(kRunningTotals),
                                 [&](const RunningTotalsRow& r) { return r.harness == harness; });
  return row == std::end(kRunningTotals) ? RunningTotals{} : row->members;
}

std::optional<UsageReading> reported_usage(const ChildTurnOutput& output) {
  // A harness told to write its usage into a file says it there (or, failing that, in its stats
  // footer) and nowhere else: its standard output may be the agent's answer, whose words are no
  // reading of what the turn spent.
  if (output.asked_usage_file) {
    if (output.usage_file_text) {
      if (auto written = usage_of_usage_file(*output.usage_file_text)) return written;
    }
    return usage_of_stderr_footer(output.stderr_text);
  }
  const TurnOutputReading* read = output.reading.get();
  return read != nullptr ? read->usage : extract_usage(output.stdout_text);
}

RunSpend run_spend_of(const ChildTurnOutput& output) {
  RunSpend spend;
  spend.duration_ms = output.duration_ms;
  if (static_cast<int>(output.status) >= static_cast<int>(TurnStatus::SpawnError)) return spend;
  const TurnOutputReading* read = output.reading.get();
  std::optional<UsageReading> usage = reported_usage(output);
  if (usage) spend.reported = std::move(usage->usage);
  spend.session_id = read != nullptr ? read->session_id : extract_session_id(output.stdout_text);
  return spend;
}

TurnSpend::RunShare TurnSpend::add_run(std::string_view harness, const RunSpend& run) {
  const RunningTotals running = running_totals_of(harness);
  // The totals the run's session had reached before it: what an earlier run of this turn in the
  // same session reported, else what the turn started from.
  const bool same_session = run.session_id && run.session_id == last_session_ && last_totals_;
  Usage share;
  for_each_member([&]<class M>(M) {
    const typename M::Field reported = run.reported ? (*run.reported).*M::member : std::nullopt;
    if (!reported) return;
    if (!counts_over_session(running, M::cost)) {
      share.*M::member = reported;
      return;
    }
    // A member the session's kept totals leave null is one an earlier turn did not say (a
    // controlled turn whose tool told nothing, a turn that failed before it counted): what the
    // session had reached before this run cannot be told, and neither can this run's share.
    typename M::Field before;
    if (same_session && (*last_totals_).*M::member) {
      before = (*last_totals_).*M::member;
    } else if (!start_.continues) {
      before.emplace();
    } else if (start_.totals) {
      before = (*start_.totals).*M::member;
    }
    // A stored total that cannot be a cost (an older record may hold one) tells nothing.
    if constexpr (M::cost) {
      if (before && !is_dollar_figure(*before)) before.reset();
    }
    if (!before) {
      unknown_[M::index] = true;
      return;
    }
    share.*M::member = share_of(*reported, *before);
  });
  add_usage(sum_, share);

  std::optional<Usage> totals;
  if (running.any() && run.reported) {
    for_each_member([&]<class M>(M) {
      const auto& reported = (*run.reported).*M::member;
      if (!reported || !counts_over_session(running, M::cost)) return;
      if (!totals) totals.emplace();
      (*totals).*M::member = reported;
    });
  }
  if (run.session_id != last_session_) {
    last_session_ = run.session_id;
    last_totals_.reset();
  }
  if (totals) {
    if (!last_totals_) last_totals_.emplace();
    for_each_member([&]<class M>(M) {
      if ((*totals).*M::member) (*last_totals_).*M::member = (*totals).*M::member;
    });
  }
  if (run.duration_ms) duration_ms_ = duration_ms_.value_or(0) + *run.duration_ms;
  return {share, totals};
}

SessionStart TurnSpend::continued() const {
  if (last_totals_) return SessionStart::continuing(last_totals_);
  return SessionStart::continuing(start_.continues ? start_.totals : std::optional(Usage{}));
}

Usage TurnSpend::own() const {
  Usage own = sum_;
  for_each_member([&]<class M>(M) {
    if (unknown_[M::index]) (own.*M::member).reset();
  });
  return own;
}

RunningTotals unsplit_usage(const Usage& own, const std::optional<Usage>& session_totals) {
  RunningTotals gaps;
  if (!session_totals) return gaps;
  for_each_member([&]<class M>(M) {
    if (own.*M::member || !((*session_totals).*M::member)) return;
    (M::cost ? gaps.cost : gaps.tokens) = true;
  });
  return gaps;
}

std::string_view running_totals_words(RunningTotals members) {
  if (members.tokens && members.cost) return "token counts and cost";
  if (members.tokens) return "token counts";
  if (members.cost) return "cost";
  return {};
}

}  // namespace bridlewick
