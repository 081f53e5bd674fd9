// The member report an engine leaves in the member directory when its run ends.
#include "app/run/member_report.hpp"

#include "base/fs/atomic_write.hpp"
#include "base/fs/os_error.hpp"
#include "base/json/json.hpp"
#include "bus/redact/redact.hpp"

namespace tessaloom {

namespace {

// Writes the report's bytes to report.json (replaced whole, so a reader never sees a shortened
// report) and emits member-settled with the verdicts, the completion reason and the artifact.
EngineOutcome settle_with_report(const EventEmitter& emitter, const std::string& bytes,
                                 base::Json verdicts, base::Json completion_reason, bool completed,
                                 const std::filesystem::path& member_dir) {
  const auto path = member_dir / "report.json";
  const bool written =
      base::write_file_atomic(path, bytes, base::AtomicWriteOptions{.mode = 0600}).has_value();

  base::Json payload = base::Json::object();
  payload["completed"] = completed;
  payload["verdict"] = std::move(verdicts);
  payload["completion_reason"] = std::move(completion_reason);
  payload["report_path"] = written ? base::Json(base::path_text(path)) : base::Json(nullptr);

  emit_event(emitter, EventKind::MemberSettled, std::move(payload),
             {ArtifactRef{"report-" + emitter.stream, "report", bytes.size()}});
  if (completed) return engine_outcome::Settled{};
  return engine_outcome::Incomplete{};
}

}  // namespace

EngineOutcome write_member_report(const EventEmitter& emitter, base::Json report, bool completed,
                                  const std::filesystem::path& member_dir) {
  // The report is kept as the run's events are: the secret values the run redacts from events
  // never reach it in the clear.
  if (emitter.secrets) report = quillmere::redact_value(*emitter.secrets, std::move(report));
  const std::string bytes = base::to_compact_json(report);
  const bool is_object = report.is_object();
  base::Json verdicts = is_object && report.contains("verdicts") ? std::move(report["verdicts"])
                                                                 : base::Json::array();
  base::Json reason = is_object && report.contains("completion_reason")
                          ? std::move(report["completion_reason"])
                          : base::Json(nullptr);
  return settle_with_report(emitter, bytes, std::move(verdicts), std::move(reason), completed,
                            member_dir);
}

EngineOutcome write_settled_report_json(const EventEmitter& emitter, std::string report_json,
                                        const std::filesystem::path& member_dir) {
  // Redacted as the text goes by: a large report is never built as a value just to redact it.
  if (emitter.secrets) report_json = quillmere::redact_json_text(*emitter.secrets, report_json);
  return settle_with_report(emitter, report_json, base::Json::array(), base::Json(nullptr), true,
                            member_dir);
}

}  // namespace tessaloom
