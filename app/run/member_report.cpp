// The member report an engine leaves in the member directory when its run ends.
#include "app/run/member_report.hpp"

#include "base/fs/atomic_write.hpp"
#include "base/fs/os_error.hpp"
#include "base/json/json.hpp"
#include "bus/redact/redact.hpp"

namespace tessaloom {

EngineOutcome write_member_report(const EventEmitter& emitter, base::Json report, bool completed,
                                  const std::filesystem::path& member_dir) {
  // The report is kept as the run's events are: the secret values the run redacts from events
  // never reach it in the clear.
  if (emitter.secrets) report = quillmere::redact_value(*emitter.secrets, std::move(report));
  std::string bytes = base::to_compact_json(report);

  const auto path = member_dir / "report.json";
  const bool written =
      base::write_file_atomic(path, bytes, base::AtomicWriteOptions{.mode = 0600}).has_value();

  base::Json payload = base::Json::object();
  payload["completed"] = completed;
  const bool is_object = report.is_object();
  if (is_object && report.contains("verdicts")) {
    payload["verdict"] = report["verdicts"];
  } else {
    payload["verdict"] = base::Json::array();
  }
  if (is_object && report.contains("completion_reason")) {
    payload["completion_reason"] = report["completion_reason"];
  } else {
    payload["completion_reason"] = nullptr;
  }
  payload["report_path"] = written ? base::Json(base::path_text(path)) : base::Json(nullptr);

  emit_event(emitter, EventKind::MemberSettled, std::move(payload),
             {ArtifactRef{"report-" + emitter.stream, "report", bytes.size()}});
  if (completed) return engine_outcome::Settled{};
  return engine_outcome::Incomplete{};
}

}  // namespace tessaloom
