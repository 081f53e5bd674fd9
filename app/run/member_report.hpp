#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/event/emitter.hpp"
#include "app/run/engine_outcome.hpp"
#include "base/json/json.hpp"
#include "base/json/json_fwd.hpp"

namespace tessaloom {

// Where a member's report is kept: report.json in its directory.
std::filesystem::path member_report_path(const std::filesystem::path& member_dir);

// One of a member's runs whose report is kept under its number besides report.json, which holds
// the latest run's: a scheduled member's firing (`firings/<n>/report.json` in the member's
// directory) or a launch of a member launched again after each firing of a scheduled member it
// depends on (`launches/<n>/report.json`), numbered from 1. The events name the numbered file,
// which no later run rewrites.
struct NumberedRun {
  enum class Kind { firing, launch };
  Kind kind = Kind::firing;
  std::uint64_t number = 1;

  bool operator==(const NumberedRun&) const = default;
};
using RunNumber = std::optional<NumberedRun>;

// Where the report of `run` (none: the member's one report) is kept.
std::filesystem::path member_report_path(const std::filesystem::path& member_dir, RunNumber run);

// Writes the engine's report to the member's report.json (replaced whole, so a reader never sees
// a shortened report), and to the numbered run's own file when `run` is given, emits
// member-settled with the report's `verdicts` and `completion_reason` and the report artifact,
// and gives settled or incomplete by `completed`.
EngineOutcome write_member_report(const EventEmitter& emitter, base::Json report, bool completed,
                                  const std::filesystem::path& member_dir, RunNumber run = {});

// A report's JSON text as its writer gives it: each piece in order to the function given, each
// piece ending between two tokens (never inside a string).
using ReportTextWriter = std::function<void(const std::function<void(std::string_view)>&)>;

// What a report keeps that the run's events do not (a harness member's whole answer), published
// in the events when the report cannot be written; gives the words that tell on standard error
// where it went, or nothing to add.
using LostReportKeeper = std::function<std::string()>;

// Writes a report given as JSON text to the member's report.json and, when `run` is given, to
// that run's own file, redacted piece by piece as below, and says nothing of the member's end: the
// report of a member that then dies. The text is produced once and each piece goes to every file,
// so the copies are one serialisation and a failure of one file loses nothing the other holds.
// Gives the file the events name (the numbered one, else report.json when only it was written),
// or nothing when no file holds the report. Each file that could not be written is said on
// stderr, naming it, its cause and where the report is kept instead, and fails the run; only when
// no file holds it is the report lost, after `keep` (when given) published what only it held.
std::optional<std::filesystem::path> write_report_text(const EventEmitter& emitter,
                                                       const ReportTextWriter& write_text,
                                                       const std::filesystem::path& member_dir,
                                                       std::uint64_t* bytes = nullptr,
                                                       const LostReportKeeper& keep = {},
                                                       RunNumber run = {});

// The same for a completed member whose report is already JSON text that carries neither
// `verdicts` nor a `completion_reason` (a harness member's driver report), written piece by
// piece: each piece is redacted string by string and written as it comes, never read back into a
// value, so a report of many events is never held whole.
EngineOutcome write_settled_report_text(const EventEmitter& emitter,
                                        const ReportTextWriter& write_text,
                                        const std::filesystem::path& member_dir,
                                        const LostReportKeeper& keep = {}, RunNumber run = {});

}  // namespace tessaloom
