// The member report an engine leaves in the member directory when its run ends.
#include "app/run/member_report.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <vector>

#include "base/fs/atomic_write.hpp"
#include "base/fs/dir_create.hpp"
#include "base/fs/fd_io.hpp"
#include "base/fs/os_error.hpp"
#include "base/json/json.hpp"
#include "bus/redact/redact.hpp"

namespace tessaloom {

namespace {

constexpr std::string_view kReportFile = "report.json";

// What a report says of the member's end beside its verdicts.
struct SettledReasons {
  base::Json completion_reason;  // the supervisor's, or null
  base::Json settled_reason;     // why the member settled as it did when no verdict says, or null
};

// Emits member-settled with the verdicts, the reasons and the report artifact of `bytes` bytes,
// whose report.json is at its place when `written`. The settled reason follows the keys the
// stream has always had, and only when the report gives one.
EngineOutcome settle_with_report(const EventEmitter& emitter, bool written, std::uint64_t bytes,
                                 base::Json verdicts, SettledReasons reasons, bool completed,
                                 const std::filesystem::path& member_dir,
                                 FiringNumber firing = {}) {
  base::Json payload = base::Json::object();
  payload["completed"] = completed;
  payload["verdict"] = std::move(verdicts);
  payload["completion_reason"] = std::move(reasons.completion_reason);
  payload["report_path"] =
      written ? base::Json(base::path_text(member_report_path(member_dir, firing)))
              : base::Json(nullptr);
  if (reasons.settled_reason.is_string()) {
    payload["settled_reason"] = std::move(reasons.settled_reason);
  }

  emit_event(emitter, EventKind::MemberSettled, std::move(payload),
             {ArtifactRef{"report-" + emitter.stream, "report", bytes}});
  if (completed) return engine_outcome::Settled{};
  return engine_outcome::Incomplete{};
}

// A report the disk would not take is said on standard error at once, with the write's own
// words, and fails the run: member-settled still tells how the member ended, but the report the
// event points to is not there.
bool kept_report(const EventEmitter& emitter, const std::filesystem::path& report_file,
                 const base::FsError* failure, const LostReportKeeper& keep = {}) {
  if (failure == nullptr) return true;
  if (emitter.sink) emitter.sink->file_lost.store(true);
  const std::string kept = keep ? keep() : std::string();
  (void)base::write_all(
      STDERR_FILENO,
      fmt::format(
          "tessaloom: cannot write {}: {}; the member's report is lost, so the run fails{}\n",
          base::path_text(report_file), failure->text,
          kept.empty() ? std::string() : "; " + kept));
  return false;
}

// Replaced whole, so a reader never sees a shortened report.
base::AtomicWriteOptions report_write() {
  return base::AtomicWriteOptions{.mode = 0600};
}

// The folder of one firing's report, made private as the run's own folders are.
base::FsResult<void> make_firing_dir(const std::filesystem::path& dir) {
  for (const auto& level : {dir.parent_path(), dir}) {
    if (auto made = base::create_dir_with_mode(level, 0700); !made) {
      return std::unexpected(made.error());
    }
  }
  return {};
}

}  // namespace

std::filesystem::path member_report_path(const std::filesystem::path& member_dir) {
  return member_dir / kReportFile;
}

std::filesystem::path member_report_path(const std::filesystem::path& member_dir,
                                         FiringNumber firing) {
  if (!firing) return member_report_path(member_dir);
  return member_dir / "firings" / std::to_string(*firing) / kReportFile;
}

EngineOutcome write_member_report(const EventEmitter& emitter, base::Json report, bool completed,
                                  const std::filesystem::path& member_dir) {
  // The report is kept as the run's events are: the secret values the run redacts from events
  // never reach it in the clear.
  if (emitter.secrets) report = quillmere::redact_value(*emitter.secrets, std::move(report));
  const std::string bytes = base::to_compact_json(report);
  const bool is_object = report.is_object();
  base::Json verdicts = is_object && report.contains("verdicts") ? std::move(report["verdicts"])
                                                                 : base::Json::array();
  const auto take = [&](const char* key) {
    return is_object && report.contains(key) ? report[key] : base::Json(nullptr);
  };
  SettledReasons reasons{take("completion_reason"), take("settled_reason")};
  const auto write = base::write_file_atomic(member_dir / kReportFile, bytes, report_write());
  const bool written =
      kept_report(emitter, member_dir / kReportFile, write ? nullptr : &write.error());
  return settle_with_report(emitter, written, bytes.size(), std::move(verdicts), std::move(reasons),
                            completed, member_dir);
}

bool write_report_text(const EventEmitter& emitter, const ReportTextWriter& write_text,
                       const std::filesystem::path& member_dir, std::uint64_t* written_bytes,
                       const LostReportKeeper& keep, FiringNumber firing) {
  // A firing's own report first: it is the one the events name, and the latest is a copy.
  std::vector<std::filesystem::path> files;
  if (firing) {
    const std::filesystem::path file = member_report_path(member_dir, firing);
    const auto made = make_firing_dir(file.parent_path());
    if (!made) {
      if (written_bytes != nullptr) *written_bytes = 0;
      return kept_report(emitter, file, &made.error(), keep);
    }
    files.push_back(file);
  }
  files.push_back(member_dir / kReportFile);
  for (const auto& file : files) {
    std::uint64_t bytes = 0;
    std::string redacted;
    const auto written = base::write_file_atomic_pieces(
        file,
        [&](const base::PieceWriter& write) {
          write_text([&](std::string_view piece) {
            // Redacted as the text goes by: a large report is never built as a value just to
            // redact it, and each piece ends between two tokens, so no string is cut.
            if (emitter.secrets) {
              quillmere::redact_json_text_into(*emitter.secrets, piece, redacted);
              bytes += redacted.size();
              write(redacted);
            } else {
              bytes += piece.size();
              write(piece);
            }
          });
        },
        report_write());
    if (written_bytes != nullptr) *written_bytes = bytes;
    if (!kept_report(emitter, file, written ? nullptr : &written.error().error, keep)) {
      return false;
    }
  }
  return true;
}

EngineOutcome write_settled_report_text(const EventEmitter& emitter,
                                        const ReportTextWriter& write_text,
                                        const std::filesystem::path& member_dir,
                                        const LostReportKeeper& keep, FiringNumber firing) {
  std::uint64_t bytes = 0;
  const bool kept = write_report_text(emitter, write_text, member_dir, &bytes, keep, firing);
  return settle_with_report(emitter, kept, bytes, base::Json::array(), {}, true, member_dir,
                            firing);
}

}  // namespace tessaloom
