// Publishing the harness attribution of a judge member's driver-backed turns.
#include "app/judge_member/judge_attribution_events.hpp"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "app/event/payloads.hpp"
#include "base/json/json.hpp"
#include "base/text/utf8.hpp"

namespace tessaloom {
namespace {

constexpr std::string_view kHistorySuffix = ".jsonl";

// Where a turn's history file sits in the history store.
struct HistoryLocation {
  std::string dir;
  std::string project;
  std::string session;
};

// The store, project and session of an absolute history path made of plain UTF-8 names, at
// least three of them, the last "<session>.jsonl".
std::optional<HistoryLocation> locate_history(const std::string& file) {
  if (!file.starts_with('/') || !base::is_valid_utf8(file)) return std::nullopt;
  std::vector<std::string_view> names;
  std::size_t start = 1;
  while (start <= file.size()) {
    const std::size_t end = std::min(file.find('/', start), file.size());
    const std::string_view name = std::string_view(file).substr(start, end - start);
    start = end + 1;
    // Repeated or trailing separators add no component.
    if (name.empty()) continue;
    if (name == "." || name == "..") return std::nullopt;
    names.push_back(name);
  }
  if (names.size() < 3) return std::nullopt;
  const std::string_view last = names.back();
  if (last.size() <= kHistorySuffix.size() || !last.ends_with(kHistorySuffix)) return std::nullopt;
  HistoryLocation location;
  for (std::size_t i = 0; i + 2 < names.size(); ++i) {
    location.dir += '/';
    location.dir += names[i];
  }
  location.project = std::string(names[names.size() - 2]);
  location.session = std::string(last.substr(0, last.size() - kHistorySuffix.size()));
  return location;
}

// The candidate whose session the turn left: the first that ran without a failure, or that
// ran and ended "ok" despite one.
const vantorel::CandidateAttribution* chosen_candidate(const vantorel::TurnRecord& record) {
  for (const auto& candidate : record.attribution.candidates) {
    if (candidate.ran && (!candidate.failure_kind || candidate.status == "ok")) return &candidate;
  }
  return nullptr;
}

std::uint64_t file_size(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace

void emit_judge_turn_attribution(const EventEmitter& emitter,
                                 const std::optional<vantorel::ConversationTiming>& timing) {
  if (!timing) return;
  for (const vantorel::TurnAttributionEntry& entry : timing->attribution) {
    const vantorel::TurnRecord& record = entry.record;
    const bool judge = record.side == vantorel::TurnSide::judge;
    for (const auto& fell : record.attribution.fell_through) {
      FallbackStep step;
      step.turn = entry.turn_index;
      step.identity = fell.harness;
      step.reason = fell.reason;
      step.role = judge ? FallbackRole::Judge : FallbackRole::Agent;
      emit_event(emitter, EventKind::FallbackAdvanced, harness_identity_to_value(step));
    }
    if (!record.attribution.history_file) continue;
    const auto location = locate_history(*record.attribution.history_file);
    if (!location) continue;
    const auto* candidate = chosen_candidate(record);
    if (candidate == nullptr || !candidate->history_id) continue;

    base::Json payload = base::Json::object();
    payload["role"] = judge ? "judge" : "agent";
    payload["turn"] = entry.turn_index;
    payload["identity"] = candidate->harness_id;
    if (candidate->session_id) payload["session_id"] = *candidate->session_id;
    payload["history_id"] = *candidate->history_id;
    payload["history_dir"] = location->dir;
    payload["history_project"] = location->project;
    payload["history_session"] = location->session;
    emit_event(emitter, EventKind::BridlewickSession, std::move(payload),
               {ArtifactRef{*candidate->history_id, "bridlewick_session",
                            file_size(*record.attribution.history_file)}});
  }
}

}  // namespace tessaloom
