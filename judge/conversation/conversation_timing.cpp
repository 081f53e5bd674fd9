// Conversation timing and history names.
#include "judge/conversation/conversation_timing.hpp"

#include <algorithm>

#include "base/num/saturating.hpp"
#include "judge/engine/usage_totals.hpp"

namespace vantorel {
namespace {

// The sum of a field over the records when every record reports it.
template <class Read>
std::optional<std::uint64_t> sum_when_all(std::span<const TurnRecord> records, const Read& read) {
  // An empty range yields 0, not an absent value, so callers that need "nothing reported" must
  // test for emptiness first. Values 120 and 80 give 200; 120 and a missing one give no sum, since
  // a partial total would pass for a full one.
  std::uint64_t sum = 0;
  for (const TurnRecord& record : records) {
    const std::optional<std::uint64_t> value = read(record);
    if (!value) return std::nullopt;
    sum = base::saturating_add(sum, *value);
  }
  return sum;
}

// Usage counters summed over the records, each only when every record reports it.
std::optional<bridlewick::Usage> side_usage(std::span<const TurnRecord> records) {
  using Count = std::optional<std::uint64_t> bridlewick::Usage::*;
  bridlewick::Usage usage;
  // The member pointer lets one loop treat each counter on its own: a record lacking only cache
  // counts blanks those totals and leaves the token totals standing, while a record with no usage
  // blanks all four.
  for (Count field :
       {&bridlewick::Usage::input_tokens, &bridlewick::Usage::output_tokens,
        &bridlewick::Usage::cache_read_tokens, &bridlewick::Usage::cache_write_tokens}) {
    usage.*field = sum_when_all(records, [&](const TurnRecord& record) {
      return record.attribution.usage ? (*record.attribution.usage).*field : std::nullopt;
    });
  }
  // Cost is a double, so it can't go through `sum_when_all`, but it follows the same rule: one
  // record without a cost discards the partial sum.
  double cost = 0;
  bool every_cost = true;
  for (const TurnRecord& record : records) {
    if (!record.attribution.usage || !record.attribution.usage->cost_usd) {
      every_cost = false;
      break;
    }
    cost += *record.attribution.usage->cost_usd;
  }
  if (every_cost) usage.cost_usd = cost;
  std::optional<bridlewick::Usage> result;
  add_usage(result, usage);
  return result;
}

}  // namespace

SideTiming side_timing(std::span<const TurnRecord> records) {
  SideTiming timing;
  // Without this return, the sums over no records would come out as 0 and read as measured times.
  if (records.empty()) return timing;
  timing.model_ms =
      sum_when_all(records, [](const TurnRecord& r) { return r.attribution.model_ms; });
  timing.tool_ms = sum_when_all(records, [](const TurnRecord& r) { return r.attribution.tool_ms; });
  // Unlike the sums, this is the first value reported in record order, so gaps in other records
  // don't clear it.
  for (const TurnRecord& record : records) {
    if (record.attribution.time_to_first_token_ms) {
      timing.time_to_first_token_ms = record.attribution.time_to_first_token_ms;
      break;
    }
  }
  timing.usage = side_usage(records);
  for (const TurnRecord& record : records) {
    if (record.attribution.session_id &&
        std::ranges::find(timing.session_ids, *record.attribution.session_id) ==
            timing.session_ids.end()) {
      timing.session_ids.push_back(*record.attribution.session_id);
    }
  }
  return timing;
}

std::optional<ConversationTiming> conversation_timing(const ConversationState& state) {
  std::uint64_t wall_ms = 0;
  if (state.started_at) {
    const auto elapsed = std::chrono::steady_clock::now() - *state.started_at;
    // A negative count would wrap to a huge value in the unsigned cast.
    if (elapsed.count() > 0) {
      wall_ms = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    }
  }
  const std::vector<TurnRecord> records = state.provider->turn_records();
  if (records.empty()) return std::nullopt;

  std::vector<TurnRecord> worker;
  std::vector<TurnRecord> judge;
  // Records marked `neither` join no side, so any time they report ends up in the orchestration
  // remainder.
  for (const TurnRecord& record : records) {
    if (record.side == TurnSide::worker) worker.push_back(record);
    if (record.side == TurnSide::judge) judge.push_back(record);
  }
  ConversationTiming timing;
  timing.worker = side_timing(worker);
  timing.judge = side_timing(judge);
  timing.wall_ms = wall_ms;
  // A side whose sum is absent counts as 0 here, which moves its time into orchestration. With
  // 1000 ms of wall time, 600 and 150 for the worker and 100 for the judge's model, busy is 850
  // and orchestration 150; a busy total above the wall time gives 0 instead of wrapping.
  std::uint64_t busy = 0;
  for (const SideTiming* side : {&timing.worker, &timing.judge}) {
    busy = base::saturating_add(busy, side->model_ms.value_or(0));
    busy = base::saturating_add(busy, side->tool_ms.value_or(0));
  }
  timing.orchestration_ms = busy < wall_ms ? wall_ms - busy : 0;

  std::uint32_t worker_index = 0;
  std::uint32_t judge_index = 0;
  for (const TurnRecord& record : records) {
    if (record.side == TurnSide::neither) continue;
    // The index advances before the session check, so a turn left out of `turns` still uses up its
    // number: if the second of three worker turns has no session id, the entries are 1 and 3.
    const std::uint32_t index = record.side == TurnSide::worker ? ++worker_index : ++judge_index;
    const TurnAttribution& turn = record.attribution;
    if (turn.session_id && turn.started_at) {
      timing.turns.push_back(TurnTiming{*turn.session_id, *turn.started_at, turn.finished_at,
                                        turn.history_id, record.judge_label, record.side, index});
    }
    if (!turn.candidates.empty()) timing.attribution.push_back({record, index});
  }
  return timing;
}

// Files keep record order, and one named by several worker turns is repeated.
std::vector<std::string> worker_history_files(const Provider& provider) {
  std::vector<std::string> files;
  for (const TurnRecord& record : provider.turn_records()) {
    if (record.side == TurnSide::worker && record.attribution.history_file)
      files.push_back(*record.attribution.history_file);
  }
  return files;
}

}  // namespace vantorel
