// Turn attribution: what the provider keeps of every read report.
#include "judge/bridge/turn_outcome.hpp"

#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "driver/domain/runner/chain_rules.hpp"
#include "driver/io/history/history_reader.hpp"
#include "judge/bridge/bridge_state.hpp"

namespace vantorel {
namespace {

using bridlewick::RunReport;

// A value that does not fit in 64 bits becomes absent instead of wrapping: 2^64 would otherwise be
// cast to 0 and pass for a real measurement.
std::optional<std::uint64_t> narrow(const std::optional<unsigned __int128>& wide) {
  if (!wide || *wide > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return static_cast<std::uint64_t>(*wide);
}

// (session name, session directory): the directory is the control socket's grandparent.
std::optional<std::pair<std::string, std::string>> control_address(const RunReport& report) {
  if (!report.control || !report.session) return std::nullopt;
  const std::filesystem::path socket(report.control->socket);
  const auto parent = socket.parent_path();
  // A socket at `/run/s/a/ctl` has the parent `/run/s/a` and gives the directory `/run/s`. A bare
  // `ctl` has no parent, and `/ctl` sits directly under the root, so neither has a grandparent to
  // name.
  if (parent.empty() || parent == socket.root_path() || socket == socket.root_path()) {
    return std::nullopt;
  }
  const auto grandparent = parent.parent_path();
  // A relative path such as `a/ctl` gets this far, but its parent `a` has no parent of its own.
  if (grandparent.empty()) return std::nullopt;
  return std::pair{report.session->name, grandparent.string()};
}

// Counts a served redirect even when it carries no text, whereas served_redirections lists only
// those that do.
bool served_a_redirect(const RunReport& report) {
  if (!report.control) return false;
  for (const auto& event : report.control->interrupts) {
    const auto* served = std::get_if<bridlewick::ControlServed>(&event);
    if (served && served->redirected) return true;
  }
  return false;
}

// The history id of each result's run line, when the file's last lines match the results.
std::vector<std::optional<std::string>> history_ids(const RunReport& report) {
  // The vector has one entry per result on every return path, so callers can index it by result
  // position without checking the size.
  std::vector<std::optional<std::string>> ids(report.results.size());
  if (!report.history_file || report.results.empty()) return ids;
  // The reader's messages are dropped, because a history that cannot be read only leaves the ids
  // empty.
  auto runs = bridlewick::read_history_file(*report.history_file, [](const std::string&) {});
  if (!runs || runs->size() < report.results.size()) return ids;
  const std::size_t offset = runs->size() - report.results.size();
  for (std::size_t i = 0; i < report.results.size(); ++i) {
    const auto& line = (*runs)[offset + i].record;
    // One line with a missing or different harness id discards the ids of the whole run. A partial
    // match would mean the tail belongs to something else, and an id could land on the wrong
    // result. Ids are therefore copied only in a second pass, once every line has matched.
    if (!line.harness_id || *line.harness_id != report.results[i].harness_id) {
      return std::vector<std::optional<std::string>>(report.results.size());
    }
  }
  for (std::size_t i = 0; i < report.results.size(); ++i) {
    ids[i] = (*runs)[offset + i].record.history_id;
  }
  return ids;
}

// `ran` is decided by the caller, since a result does not say by itself whether it was the one
// picked. The duration goes through `narrow`, so one too large for 64 bits is left out.
CandidateAttribution candidate_of(const bridlewick::RunResult& result, bool ran,
                                  std::optional<std::string> history_id) {
  CandidateAttribution c;
  c.harness = result.harness;
  c.harness_id = result.harness_id;
  c.variant = result.variant;
  c.model = result.model;
  c.status = std::string(bridlewick::turn_status_word(result.status));
  c.available = result.available;
  c.ran = ran;
  if (result.failure_kind)
    c.failure_kind = std::string(bridlewick::failure_kind_word(*result.failure_kind));
  c.failure_kind_source = result.failure_kind_source;
  c.exit_code = result.exit_code;
  c.duration_ms = narrow(result.duration_ms);
  c.error = result.error;
  c.session_id = result.session_id;
  c.history_id = std::move(history_id);
  c.usage = usage_if_any(result.usage);
  return c;
}

}  // namespace

std::vector<std::string> served_redirections(const RunReport& report) {
  std::vector<std::string> texts;
  if (!report.control) return texts;
  for (const auto& event : report.control->interrupts) {
    const auto* served = std::get_if<bridlewick::ControlServed>(&event);
    // A redirect served without input text is skipped, so the list can be shorter than the number
    // of redirects served.
    if (served && served->redirected && served->input) texts.push_back(*served->input);
  }
  return texts;
}

// A served interrupt is either a redirect or a stop, so one log can make both this and
// served_a_redirect true.
bool served_a_stop(const RunReport& report) {
  if (!report.control) return false;
  for (const auto& event : report.control->interrupts) {
    const auto* served = std::get_if<bridlewick::ControlServed>(&event);
    if (served && !served->redirected) return true;
  }
  return false;
}

std::optional<ProviderError> session_not_kept(std::string_view role, const TurnReport& turn) {
  const RunReport& report = turn.report;
  // A dry run is left out, so its unkept session is not taken for a lost turn.
  if (role != "respond" || !report.session || report.session->kept || report.dry_run) {
    return std::nullopt;
  }
  // A tool that named no session id left nothing to keep, which the driver only warns of: the
  // turn stands, and the next one is sent the whole conversation all the same.
  const bridlewick::RunResult* ran = turn.picked_result();
  if (ran == nullptr || !ran->session_id) return std::nullopt;
  const bridlewick::SessionReport& session = *report.session;
  std::string record;
  if (session.store_file) record = fmt::format(" (its record `{}`)", *session.store_file);
  return role_failure(role,
                      fmt::format("the turn ran, but bridlewick could not keep session `{}`{}, "
                                  "so the tool would not continue the conversation from it",
                                  session.name, record),
                      ProviderFailureKind::Other);
}

void record_turn_outcome(BridlewickProvider& provider, std::string_view role,
                         const std::optional<PostureRecord>& posture, const TurnReport& turn) {
  const bool judge_side = role != "respond";
  BridlewickState& state = provider.state;
  const RunReport& report = turn.report;

  // Other judge-side roles leave the slots alone. For these two, both fields are overwritten on
  // every report, so an address or redirect mark from an earlier turn does not outlive a report
  // that has none.
  if (provider.control && (role == "supervisor" || role == "respond")) {
    TurnControlSlot& slot = judge_side ? state.judge : state.agent;
    slot.report_address = control_address(report);
    slot.redirected = served_a_redirect(report);
  }

  const auto ids = history_ids(report);
  TurnAttribution record;
  for (std::size_t i = 0; i < report.results.size(); ++i) {
    // `picked` is optional and compares unequal to every index when it is empty, so no candidate
    // is marked as having run if nothing was picked.
    record.candidates.push_back(candidate_of(report.results[i], turn.picked == i, ids[i]));
  }

  const Supplemental& timing = turn.timing;
  if (const auto* result = turn.picked_result()) {
    if (result->telemetry) {
      // Only a full measurement carries durations and a finish time. A partial one gives just the
      // start, and the remaining fields are left to the supplemental timing below.
      if (const auto* measured = std::get_if<bridlewick::ProviderMeasured>(&*result->telemetry)) {
        record.model_ms = narrow(measured->model_ms);
        record.tool_ms = narrow(measured->tool_ms);
        record.time_to_first_token_ms = narrow(measured->time_to_first_token_ms);
        record.started_at = measured->started_at;
        record.finished_at = measured->finished_at;
      } else if (const auto* partial =
                     std::get_if<bridlewick::PartialInvocation>(&*result->telemetry)) {
        record.started_at = partial->started_at;
      }
    }
    record.usage = usage_if_any(result->usage);
    record.session_id = result->session_id;
    // The id matched from the history file comes first; the supplemental one is used only when
    // that match gave nothing.
    record.history_id = ids[*turn.picked] ? ids[*turn.picked] : timing.history_id;
    record.ran = result->harness_id;
  } else if (report.fallback) {
    record.ran = report.fallback->ran;
  }
  // Supplemental timing fills gaps only. The test is for presence, so a measured 0 is kept, while
  // a duration that `narrow` dropped as too large is replaced like a missing one.
  if (!record.model_ms) record.model_ms = timing.model_ms;
  if (!record.tool_ms) record.tool_ms = timing.tool_ms;
  if (!record.time_to_first_token_ms) record.time_to_first_token_ms = timing.time_to_first_token_ms;
  if (!record.started_at) record.started_at = timing.started_at;
  if (!record.finished_at) record.finished_at = timing.finished_at;
  if (report.fallback) {
    for (const auto& entry : report.fallback->fell_through) {
      record.fell_through.push_back(
          {entry.harness, std::string(bridlewick::fall_through_reason_word(entry.reason))});
    }
  }
  record.history_file = report.history_file;
  if (report.session) record.session_kept = report.session->kept;
  // A posture passed for a worker's turn is ignored.
  if (judge_side) record.posture = posture;
  record.judge_side = judge_side;
  record.redirections = served_redirections(report);
  record.stopped_by_interrupt = served_a_stop(report);
  // Each call appends one record, whether or not the turn failed. The streamed turn calls this
  // before it looks at the report's failure, so failed turns are attributed as well.
  state.run_records.push_back(std::move(record));
}

}  // namespace vantorel
