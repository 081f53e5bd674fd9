// Timing of a finished turn from the moments its output lines arrived: model intervals
// between the harness's step markers and tool calls, tool intervals per call id, and the
// per-event start, finish and duration. The output is cut into lines and read once.
#include "driver/domain/adapters/output/turn_timing.hpp"

#include <algorithm>
#include <unordered_map>

#include "base/crypto/keyed_hash.hpp"
#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/text/line_splitter.hpp"
#include "base/time/rfc3339.hpp"
#include "driver/domain/adapters/output/block_list.hpp"
#include "driver/domain/adapters/output/json_lines.hpp"
#include "driver/domain/adapters/output/tool_call_events.hpp"

namespace bridlewick {

namespace {

using Json = base::Json;
using u128 = unsigned __int128;

// When a line arrived: its offset into the turn, and its wall-clock text by its place among the
// scan's distinct moments (lines arriving within one millisecond share one).
struct Stamp {
  u128 ms = 0;
  // An index into `Scan::moments`; `finish` turns it back into text, so it means nothing apart
  // from the scan that made it.
  std::size_t moment = 0;
};

// What the lines have shown of one call id. A later line overwrites an earlier stamp, and status
// is only written together with `end`, so a call still running has a start and no status.
struct TimingEntry {
  std::string id;
  std::optional<Stamp> start;
  std::optional<Stamp> end;
  std::optional<ToolCallStatus> status;
};

struct Interval {
  u128 start = 0;
  u128 end = 0;
};

// The operands are unsigned, so a plain subtraction would wrap to a huge number when b is larger:
// 5 less 9 gives 0 here.
u128 saturating_sub(u128 a, u128 b) {
  return a > b ? a - b : 0;
}

bool type_is(const Json& v, std::string_view word) {
  const std::string* type = string_member(v, "type");
  return type != nullptr && *type == word;
}

bool non_empty(const std::string* text) {
  return text != nullptr && !text->empty();
}

// "/message/content" when present, else the top-level "content"; an array in both cases.
const Json* content_array(const Json& v) {
  if (const Json* message = member(v, "message");
      message != nullptr && member(*message, "content")) {
    // Once the message has a content member it decides alone: if that is not an array, the
    // top-level content is not tried.
    return array_member(*message, "content");
  }
  return array_member(v, "content");
}

bool has_block(const Json* blocks, std::string_view type) {
  // `content_array` results are passed in unchecked, so null means there are no blocks.
  if (blocks == nullptr) return false;
  for (const Json& block : *blocks) {
    if (type_is(block, type)) return true;
  }
  return false;
}

bool is_codex_tool_item(const Json& v) {
  const std::string* item_type = path_string(v, {"item", "type"});
  return item_type != nullptr && is_tool_item_type(*item_type);
}

bool is_step_start(const Json& v, TimingTelemetry telemetry) {
  if (telemetry == TimingTelemetry::CodexEvents) return type_is(v, "turn.started");
  const std::string* part_type = path_string(v, {"part", "type"});
  return type_is(v, "step_start") || (part_type != nullptr && *part_type == "step-start");
}

// Only non-empty text counts, so an empty part neither sets the time of the first output nor marks
// the segment as having output.
bool is_model_output(const Json& v) {
  if (type_is(v, "assistant")) {
    if (const Json* blocks = content_array(v)) {
      for (const Json& block : *blocks) {
        const std::string* type = string_member(block, "type");
        if (type == nullptr || (*type != "text" && *type != "reasoning" && *type != "thinking")) {
          continue;
        }
        // A text member that is present settles the block, even when empty; the thinking member is
        // read only when there is no text member.
        if (member(block, "text") != nullptr) {
          if (non_empty(string_member(block, "text"))) return true;
        } else if (non_empty(string_member(block, "thinking"))) {
          return true;
        }
      }
    }
  }
  const std::string* part_type = path_string(v, {"part", "type"});
  if (part_type != nullptr && (*part_type == "reasoning" || *part_type == "text") &&
      non_empty(path_string(v, {"part", "text"}))) {
    return true;
  }
  const std::string* item_type = path_string(v, {"item", "type"});
  return item_type != nullptr && (*item_type == "agent_message" || *item_type == "reasoning") &&
         non_empty(path_string(v, {"item", "text"}));
}

bool is_opencode_tool(const Json& v) {
  const std::string* part_type = path_string(v, {"part", "type"});
  return part_type != nullptr && *part_type == "tool";
}

bool is_tool_start(const Json& v) {
  const std::string* subtype = string_member(v, "subtype");
  if (type_is(v, "tool_call") && subtype != nullptr && *subtype == "started") return true;
  if (type_is(v, "item.started") && is_codex_tool_item(v)) return true;
  if (has_block(content_array(v), "tool_use")) return true;
  // A part that already carries its end time is not a start; `is_tool_result` takes it instead.
  return is_opencode_tool(v) && path_member(v, {"part", "state", "time", "start"}) != nullptr &&
         path_member(v, {"part", "state", "time", "end"}) == nullptr;
}

bool is_tool_result(const Json& v) {
  const std::string* subtype = string_member(v, "subtype");
  if (type_is(v, "tool_call") && subtype != nullptr && *subtype == "completed") return true;
  if (type_is(v, "item.completed") && is_codex_tool_item(v)) return true;
  if (has_block(content_array(v), "tool_result")) return true;
  return is_opencode_tool(v) && path_member(v, {"part", "state", "time", "end"}) != nullptr;
}

// The per-call entries in order of first appearance, found through an index by id.
class Entries {
 public:
  Entries() = default;
  // Not copied: the index holds views of the entries' ids.
  Entries(const Entries&) = delete;
  Entries& operator=(const Entries&) = delete;
  Entries(Entries&&) noexcept = default;
  Entries& operator=(Entries&&) noexcept = default;

  // Finds or creates the entry, so a call's start and end lines meet in one entry whichever comes
  // first.
  TimingEntry& entry_for(const std::string& id) {
    if (auto it = index_.find(std::string_view(id)); it != index_.end())
      return entries_[it->second];
    TimingEntry& entry = entries_.push_back(TimingEntry{id, {}, {}, {}});
    // The key must view the stored entry's id, not the parameter: the caller's string belongs to a
    // parsed line and may be gone before the next lookup.
    index_.emplace(entry.id, entries_.size() - 1);
    return entry;
  }
  const TimingEntry* find(std::string_view id) const {
    auto it = index_.find(id);
    return it == index_.end() ? nullptr : &entries_[it->second];
  }
  std::size_t size() const { return entries_.size(); }
  const TimingEntry& operator[](std::size_t i) const { return entries_[i]; }

 private:
  BlockList<TimingEntry> entries_;
  // Keyed by views of the entries' own ids (the entries never move), hashed with this process's
  // key since the ids are the harness's own texts.
  std::unordered_map<std::string_view, std::size_t, base::KeyedTextHash> index_;
};

// The running state of one turn. A segment is a stretch of model time: a step start or a tool
// result opens it, a tool start or a step finish closes it, and the closed stretches gather in
// `model`. Tool calls are kept separately in `entries`.
struct Scan {
  std::optional<TimingTelemetry> telemetry;
  // Set together with `first_step_ms`, which `finish` relies on when it dereferences that. Without
  // telemetry it stays false, and no model time is reported.
  bool step_seen = false;
  bool any_step_finish = false;
  std::optional<u128> first_step_ms;
  bool segment_open = false;
  u128 segment_start = 0;
  bool output_in_segment = false;
  std::optional<u128> first_output_ms;
  u128 last_output_ms = 0;
  // Whether model output or a tool start was seen anywhere in the turn; unlike `output_in_segment`
  // it is never cleared.
  bool activity_seen = false;
  std::vector<Interval> model;
  Entries entries;
  BlockList<std::string> moments;

  // The place of a wall-clock text among the moments; the times of lines only move forward, so
  // only the latest is compared.
  std::size_t moment(const std::string& at) {
    // A text that differs from the latest is appended even if it occurred earlier. That costs only
    // a duplicate, since stamps hold places and are not compared by them.
    if (moments.size() == 0 || moments[moments.size() - 1] != at)
      moments.push_back(std::string(at));
    return moments.size() - 1;
  }

  // Ends the interval at the last output, not at the line that closes the segment: opened at 100,
  // last output at 250, closed at 400 gives 100 to 250. A segment without output adds nothing. The
  // flags are left for the caller to reset.
  void close_segment_with_output() {
    if (segment_open && output_in_segment) {
      model.push_back({segment_start, std::max(last_output_ms, segment_start)});
    }
  }

  // One line can match several checks, so their order matters. An assistant message with both text
  // and a tool call first counts as output, then closes the segment as a tool start.
  void line(const Json& v, u128 t, const std::string& at) {
    if (telemetry && is_step_start(v, *telemetry)) {
      if (!first_step_ms) first_step_ms = t;
      // A step start inside an open segment keeps the earlier start, so the time already running
      // is not lost.
      if (!segment_open) segment_start = t;
      step_seen = segment_open = true;
    }
    if (is_model_output(v)) {
      last_output_ms = t;
      if (!first_output_ms) first_output_ms = t;
      activity_seen = output_in_segment = true;
    }
    if (is_tool_start(v)) {
      activity_seen = true;
      // Here the whole stretch up to the call counts, with or without visible output: a step start
      // at 100 and a call at 300 give 100 to 300. A second call started right after finds the
      // segment closed and adds nothing.
      if (segment_open) model.push_back({segment_start, t});
      segment_open = output_in_segment = false;
    }
    // The model's turn begins again once a result is in. With results at 500 and 700 the segment
    // starts at 700. Before the first step start, results open nothing.
    if (is_tool_result(v) && step_seen) {
      segment_start = t;
      segment_open = true;
      output_in_segment = false;
    }
    if (telemetry && is_step_finish(v, *telemetry)) {
      any_step_finish = true;
      close_segment_with_output();
      segment_open = output_in_segment = false;
    }
    // Runs whatever the telemetry is, so calls get their times even when the harness has no step
    // markers.
    time_entries(v, t, at);
  }

  // Stamps the call entries from four line shapes, tried one after another. The early returns are
  // in the last of them only, so they skip no other shape.
  void time_entries(const Json& v, u128 t, const std::string& at) {
    if (const Json* item = object_member(v, "item"); item != nullptr && is_codex_tool_item(v)) {
      if (const std::string* id = string_member(*item, "id")) {
        TimingEntry& e = entries.entry_for(*id);
        if (type_is(v, "item.started")) {
          e.start = Stamp{t, moment(at)};
        } else if (type_is(v, "item.completed")) {
          e.end = Stamp{t, moment(at)};
          e.status = codex_item_status(*item);
        }
      }
    }
    if (type_is(v, "tool_call")) {
      const std::string* id = string_member(v, "call_id");
      // The nested id is a fallback, used only when `call_id` is not a string member of the line.
      if (id == nullptr) id = path_string(v, {"tool_call", "toolCallId"});
      if (id != nullptr) {
        TimingEntry& e = entries.entry_for(*id);
        const std::string* subtype = string_member(v, "subtype");
        if (subtype != nullptr && *subtype == "started") {
          e.start = Stamp{t, moment(at)};
        } else if (subtype != nullptr && *subtype == "completed") {
          e.end = Stamp{t, moment(at)};
          e.status = path_member(v, {"tool_call", "error"}) != nullptr ? ToolCallStatus::Failed
                                                                       : ToolCallStatus::Completed;
        }
      }
    }
    if (const Json* blocks = content_array(v)) {
      for (const Json& block : *blocks) {
        if (type_is(block, "tool_result")) {
          if (const std::string* id = string_member(block, "tool_use_id")) {
            TimingEntry& e = entries.entry_for(*id);
            e.end = Stamp{t, moment(at)};
            const Json* is_error = member(block, "is_error");
            // Only a boolean true marks failure; a missing member or one of another type leaves
            // the call completed.
            bool failed = is_error != nullptr && is_error->is_boolean() && is_error->get<bool>();
            e.status = failed ? ToolCallStatus::Failed : ToolCallStatus::Completed;
          }
        } else if (type_is(block, "tool_use")) {
          if (const std::string* id = string_member(block, "id")) {
            entries.entry_for(*id).start = Stamp{t, moment(at)};
          }
        }
      }
    }
    if (const Json* part = object_member(v, "part"); part != nullptr && type_is(*part, "tool")) {
      const std::string* id = string_member(*part, "callID");
      if (id == nullptr) id = string_member(*part, "id");
      if (id == nullptr) return;
      TimingEntry& e = entries.entry_for(*id);
      const Json* state = object_member(*part, "state");
      if (state == nullptr) return;
      // None when the time is absent or not a non-negative integer, which the cases below treat
      // alike.
      auto epoch_ms = [&](std::string_view key) -> std::optional<std::uint64_t> {
        const Json* m = path_member(*state, {"time", key});
        return m != nullptr ? non_negative_integer(*m) : std::nullopt;
      };
      auto s = epoch_ms("start");
      auto end_ms = epoch_ms("end");
      auto finish_status = [&] {
        const std::string* status = string_member(*state, "status");
        bool failed = status != nullptr && (*status == "error" || *status == "failed");
        return failed ? ToolCallStatus::Failed : ToolCallStatus::Completed;
      };
      if (s && !end_ms) {
        // The offset comes from the line's arrival, but the wall-clock text comes from the tool's
        // own start time.
        e.start = Stamp{t, moment(base::format_rfc3339_millis_u128(*s))};
      } else if (s && end_ms) {
        // The duration is taken from the tool's own clock and laid back from the line's arrival.
        // With arrival at 5000, start 1000 and end 1300, the call runs from 4700 to 5000. If the
        // duration exceeds the arrival offset, the start stops at 0. This replaces a start stamped
        // by an earlier line.
        u128 d = saturating_sub(*end_ms, *s);
        e.start = Stamp{saturating_sub(t, d), moment(base::format_rfc3339_millis_u128(*s))};
        e.end = Stamp{t, moment(base::format_rfc3339_millis_u128(*end_ms))};
        e.status = finish_status();
      } else if (end_ms) {
        // No start time here, so a start stamped by an earlier line stays.
        e.end = Stamp{t, moment(base::format_rfc3339_millis_u128(*end_ms))};
        e.status = finish_status();
      }
    }
  }
};

// Time covered by at least one interval, so calls that overlap are not counted twice: 0 to 100, 50
// to 150 and 200 to 250 give 150 + 50 = 200. The vector is taken by value because it is sorted.
u128 union_length(std::vector<Interval> intervals) {
  if (intervals.empty()) return 0;
  std::sort(intervals.begin(), intervals.end(), [](const Interval& a, const Interval& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  u128 total = 0;
  Interval run = intervals.front();
  for (std::size_t i = 1; i < intervals.size(); ++i) {
    // Sorted by start, an interval beginning after the run's end closes the run; one that merely
    // touches it extends it.
    if (intervals[i].start > run.end) {
      total += saturating_sub(run.end, run.start);
      run = intervals[i];
    } else {
      run.end = std::max(run.end, intervals[i].end);
    }
  }
  // The last run is still open when the loop ends and is added here.
  return total + saturating_sub(run.end, run.start);
}

// A nonzero exit counts as a normal end; other statuses besides Ok mean the turn's output may stop
// in mid-segment.
bool abnormal(TurnStatus status) {
  return status != TurnStatus::Ok && status != TurnStatus::Nonzero;
}

}  // namespace

bool is_step_finish(const Json& value, TimingTelemetry telemetry) {
  if (telemetry == TimingTelemetry::CodexEvents) return type_is(value, "turn.completed");
  const std::string* part_type = path_string(value, {"part", "type"});
  return type_is(value, "step_finish") || (part_type != nullptr && *part_type == "step-finish");
}

struct TurnTimingScan::State {
  Scan scan;
};

TurnTimingScan::TurnTimingScan(std::optional<TimingTelemetry> telemetry)
    : state_(std::make_unique<State>()) {
  state_->scan.telemetry = telemetry;
}

// The moves and the destructor are defaulted here, where `State` is a complete type, as destroying
// it requires.
TurnTimingScan::TurnTimingScan(TurnTimingScan&&) noexcept = default;
TurnTimingScan& TurnTimingScan::operator=(TurnTimingScan&&) noexcept = default;
TurnTimingScan::~TurnTimingScan() = default;

void TurnTimingScan::line(const base::Json& value, unsigned __int128 elapsed_ms,
                          const std::string& at) {
  state_->scan.line(value, elapsed_ms, at);
}

// Writes each matched call's timing into `events` and returns the turn's totals. The completeness
// check at the end reads the marks back from the events, so it has to follow the loop that retimes
// them.
TurnTiming TurnTimingScan::finish(ActionEventLog& events, TurnStatus status,
                                  std::optional<unsigned __int128> duration_ms,
                                  bool mark_observed) const {
  const Scan& scan = state_->scan;
  // The scan stays as it was, so a turn's timing can be finished for each result built from it.
  std::vector<Interval> model = scan.model;
  // Output of a segment that no line closed counts only when the turn ended abnormally, and then
  // up to its last output.
  if (abnormal(status) && scan.segment_open && scan.output_in_segment) {
    model.push_back({scan.segment_start, std::max(scan.last_output_ms, scan.segment_start)});
  }

  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events.kind(i) != "tool_call") continue;
    const std::optional<std::string_view> id = events.tool_call_id(i);
    if (!id) continue;
    const TimingEntry* entry = scan.entries.find(*id);
    if (entry == nullptr) continue;
    ToolCallTiming timing;
    timing.started_at =
        entry->start ? std::optional(scan.moments[entry->start->moment]) : std::nullopt;
    timing.finished_at =
        entry->end ? std::optional(scan.moments[entry->end->moment]) : std::nullopt;
    timing.duration_ms = entry->start && entry->end
                             ? std::optional(saturating_sub(entry->end->ms, entry->start->ms))
                             : std::nullopt;
    if (entry->status) {
      timing.status = entry->status;
    } else if (entry->start && !entry->end) {
      // A call that started but never ended takes its status from how the turn ended, timeout or
      // otherwise interrupted, even when the turn itself was Ok.
      timing.status =
          status == TurnStatus::Timeout ? ToolCallStatus::Timeout : ToolCallStatus::Interrupted;
    }
    // The mark an event already had stays when no start was seen.
    timing.timing_source = mark_observed && entry->start
                               ? std::optional(TimingSource::StdoutObserved)
                               : events.timing_marks(i).source;
    events.retime(i, timing);
  }

  // Built from the scan's entries rather than the events, so a call without an event still counts
  // as tool time.
  std::vector<Interval> tools;
  bool any_start = false;
  for (std::size_t i = 0; i < scan.entries.size(); ++i) {
    const TimingEntry& entry = scan.entries[i];
    if (!entry.start) continue;
    any_start = true;
    // A call without an end is taken to run until the turn's end. If that is unknown too it adds
    // no interval, though `any_start` is already set.
    std::optional<u128> end = entry.end ? std::optional(entry.end->ms) : duration_ms;
    if (!end) continue;
    // A turn duration below the call's start would turn the interval round; it becomes one of zero
    // length.
    tools.push_back({entry.start->ms, std::max(*end, entry.start->ms)});
  }

  TurnTiming timing;
  u128 tool_union = union_length(tools);
  if (scan.step_seen) {
    timing.model_ms = union_length(std::move(model));
    timing.tool_ms = tool_union;
    if (scan.first_output_ms) {
      // Output before the first step start gives 0; otherwise a step at 350 and output at 900 give
      // 550.
      timing.time_to_first_token_ms = saturating_sub(*scan.first_output_ms, *scan.first_step_ms);
    }
  }
  // Needs no step markers, unlike `tool_ms`, and stays unset rather than 0 when no call start was
  // seen.
  if (any_start) timing.observed_tool_ms = tool_union;

  timing.telemetry_complete = [&] {
    if (!scan.step_seen) return false;
    // With a step finish, some activity is enough. Without one, the turn must also have ended
    // abnormally, since only then is a missing finish to be expected.
    if (scan.any_step_finish ? !scan.activity_seen : !(scan.activity_seen && abnormal(status))) {
      return false;
    }
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events.kind(i) != "tool_call") continue;
      const ToolCallTimingMarks marks = events.timing_marks(i);
      if (!events.tool_call_id(i) || !marks.started || !marks.status) return false;
      bool ended =
          *marks.status == ToolCallStatus::Completed || *marks.status == ToolCallStatus::Failed;
      // Only completed or failed calls must have a finish and a duration; one timed out or
      // interrupted has no end to show.
      if (ended && (!marks.finished || !marks.timed)) return false;
    }
    return true;
  }();
  return timing;
}

// Replays recorded chunks through a fresh scan, for output that was not scanned line by line as it
// arrived.
TurnTiming normalize_turn_events(ActionEventLog& events, std::span<const TimedChunk> chunks,
                                 TurnStatus status, std::optional<unsigned __int128> duration_ms,
                                 std::optional<TimingTelemetry> telemetry, bool mark_observed) {
  TurnTimingScan scan(telemetry);
  auto read_line = [&](std::string_view line, const TimedChunk& chunk) {
    // Lines that do not parse, including those nested deeper than 96 levels, are passed over
    // without a trace in the timing.
    auto value = base::parse_json(line, base::JsonReadOptions{.max_depth = 96});
    if (value) scan.line(*value, chunk.elapsed_ms, chunk.at);
  };
  base::LineSplitter lines;
  for (const TimedChunk& chunk : chunks) {
    lines.feed(chunk.bytes, [&](std::string_view line) {
      // A line split over several chunks gets the time of the chunk that completes it.
      read_line(line, chunk);
      return false;
    });
  }
  // A last line without a line break is still read, with the time of the last chunk; the check for
  // chunks keeps `back` from being called on an empty span.
  if (lines.holds_bytes() && !chunks.empty()) read_line(lines.take_tail(), chunks.back());
  return scan.finish(events, status, duration_ms, mark_observed);
}

}  // namespace bridlewick
