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
// whose file is `report_file` when one holds it. The settled reason follows the keys the stream
// has always had, and only when the report gives one.
EngineOutcome settle_with_report(const EventEmitter& emitter,
                                 const std::optional<std::filesystem::path>& report_file,
                                 std::uint64_t bytes, base::Json verdicts, SettledReasons reasons,
                                 bool completed) {
  base::Json payload = base::Json::object();
  payload["completed"] = completed;
  payload["verdict"] = std::move(verdicts);
  payload["completion_reason"] = std::move(reasons.completion_reason);
  payload["report_path"] =
      report_file ? base::Json(base::path_text(*report_file)) : base::Json(nullptr);
  if (reasons.settled_reason.is_string()) {
    payload["settled_reason"] = std::move(reasons.settled_reason);
  }

  emit_event(emitter, EventKind::MemberSettled, std::move(payload),
             {ArtifactRef{"report-" + emitter.stream, "report", bytes}});
  if (completed) return engine_outcome::Settled{};
  return engine_outcome::Incomplete{};
}

// A file the disk would not take is said on standard error at once, with the write's own words,
// and fails the run: the run has not kept the account it promised, whether or not another file
// holds the report.
void say_unwritten(const EventEmitter& emitter, std::string_view line) {
  if (emitter.sink) emitter.sink->file_lost.store(true);
  (void)base::write_all(STDERR_FILENO, fmt::format("tessaloom: {}\n", line));
}

std::string cannot_write(const std::filesystem::path& file, const base::FsError& failure) {
  return fmt::format("cannot write {}: {}", base::path_text(file), failure.text);
}

// Replaced whole, so a reader never sees a shortened report.
base::AtomicWriteOptions report_write() {
  return base::AtomicWriteOptions{.mode = 0600};
}

// The folder of one numbered run's report, made private as the run's own folders are.
base::FsResult<void> make_numbered_dir(const std::filesystem::path& dir) {
  for (const auto& level : {dir.parent_path(), dir}) {
    if (auto made = base::create_dir_with_mode(level, 0700); !made) {
      return std::unexpected(made.error());
    }
  }
  return {};
}

std::string_view run_word(const NumberedRun& run) {
  return run.kind == NumberedRun::Kind::firing ? "firing" : "launch";
}

}  // namespace

std::filesystem::path member_report_path(const std::filesystem::path& member_dir) {
  return member_dir / kReportFile;
}

std::filesystem::path member_report_path(const std::filesystem::path& member_dir, RunNumber run) {
  if (!run) return member_report_path(member_dir);
  return member_dir / (run->kind == NumberedRun::Kind::firing ? "firings" : "launches") /
         std::to_string(run->number) / kReportFile;
}

EngineOutcome write_member_report(const EventEmitter& emitter, base::Json report, bool completed,
                                  const std::filesystem::path& member_dir, RunNumber run) {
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
  // Already redacted: the text goes to each file as it is.
  EventEmitter plain = emitter;
  plain.secrets = nullptr;
  const auto kept = write_report_text(
      plain, [&bytes](const std::function<void(std::string_view)>& write) { write(bytes); },
      member_dir, nullptr, {}, run);
  return settle_with_report(emitter, kept, bytes.size(), std::move(verdicts), std::move(reasons),
                            completed);
}

std::optional<std::filesystem::path> write_report_text(const EventEmitter& emitter,
                                                       const ReportTextWriter& write_text,
                                                       const std::filesystem::path& member_dir,
                                                       std::uint64_t* written_bytes,
                                                       const LostReportKeeper& keep,
                                                       RunNumber run) {
  const std::filesystem::path latest = member_report_path(member_dir);
  std::optional<std::filesystem::path> own;
  std::optional<base::FsError> own_failure;
  if (run) {
    own = member_report_path(member_dir, run);
    if (auto made = make_numbered_dir(own->parent_path()); !made) own_failure = made.error();
  }

  // One serialisation: each piece, redacted once, goes to every file being written. Redacted as
  // the text goes by, a large report is never built as a value just to redact it, and each piece
  // ends between two tokens, so no string is cut.
  std::uint64_t bytes = 0;
  std::string redacted;
  const auto produce = [&](std::initializer_list<const base::PieceWriter*> writers) {
    write_text([&](std::string_view piece) {
      if (emitter.secrets) {
        quillmere::redact_json_text_into(*emitter.secrets, piece, redacted);
        piece = redacted;
      }
      bytes += piece.size();
      for (const base::PieceWriter* write : writers) (*write)(piece);
    });
  };
  std::optional<base::FsError> latest_failure;
  const auto note_latest = [&](const std::expected<void, base::AtomicWriteFailure>& written) {
    if (!written) latest_failure = written.error().error;
  };
  if (own && !own_failure) {
    // report.json is written inside the numbered file's writing, from the same pieces.
    const auto written = base::write_file_atomic_pieces(
        *own,
        [&](const base::PieceWriter& to_own) {
          note_latest(base::write_file_atomic_pieces(
              latest, [&](const base::PieceWriter& to_latest) { produce({&to_own, &to_latest}); },
              report_write()));
        },
        report_write());
    if (!written) own_failure = written.error().error;
  } else {
    note_latest(base::write_file_atomic_pieces(
        latest, [&](const base::PieceWriter& to_latest) { produce({&to_latest}); },
        report_write()));
  }
  if (written_bytes != nullptr) *written_bytes = bytes;

  if (own && !own_failure && latest_failure) {
    say_unwritten(emitter, fmt::format("{}; it still holds an earlier report, while this {}'s "
                                       "report is kept in {}, so the run fails",
                                       cannot_write(latest, *latest_failure), run_word(*run),
                                       base::path_text(*own)));
    return own;
  }
  if (own && own_failure && !latest_failure) {
    say_unwritten(emitter, fmt::format("{}; this {}'s report is kept only in {}, which the next "
                                       "{} replaces, so the run fails",
                                       cannot_write(*own, *own_failure), run_word(*run),
                                       base::path_text(latest), run_word(*run)));
    return latest;
  }
  if (!own_failure && !latest_failure) return own ? own : std::optional(latest);
  // No file holds the report.
  std::string unwritten;
  if (own_failure) unwritten = cannot_write(*own, *own_failure) + "; ";
  unwritten += cannot_write(latest, *latest_failure);
  const std::string kept = keep ? keep() : std::string();
  say_unwritten(emitter,
                fmt::format("{}; the member's report is lost, so the run fails{}", unwritten,
                            kept.empty() ? std::string() : "; " + kept));
  return std::nullopt;
}

EngineOutcome write_settled_report_text(const EventEmitter& emitter,
                                        const ReportTextWriter& write_text,
                                        const std::filesystem::path& member_dir,
                                        const LostReportKeeper& keep, RunNumber run) {
  std::uint64_t bytes = 0;
  const auto kept = write_report_text(emitter, write_text, member_dir, &bytes, keep, run);
  return settle_with_report(emitter, kept, bytes, base::Json::array(), {}, true);
}

}  // namespace tessaloom
