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

// A scheduled member's firing, numbered from 1. Its report is kept as
// `firings/<n>/report.json` in the member's directory besides report.json, which holds the
// latest firing's; the events name the firing's own, which no later firing rewrites.
using FiringNumber = std::optional<std::uint64_t>;

// Where the events say the report of `firing` (none: the member's one report) is kept.
std::filesystem::path member_report_path(const std::filesystem::path& member_dir,
                                         FiringNumber firing);

// Writes the engine's report to the member's report.json (replaced whole, so a reader never sees
// a shortened report), emits member-settled with the report's `verdicts` and `completion_reason`
// and the report artifact, and gives settled or incomplete by `completed`.
EngineOutcome write_member_report(const EventEmitter& emitter, base::Json report, bool completed,
                                  const std::filesystem::path& member_dir);

// A report's JSON text as its writer gives it: each piece in order to the function given, each
// piece ending between two tokens (never inside a string).
using ReportTextWriter = std::function<void(const std::function<void(std::string_view)>&)>;

// What a report keeps that the run's events do not (a harness member's whole answer), published
// in the events when the report cannot be written; gives the words that tell on standard error
// where it went, or nothing to add.
using LostReportKeeper = std::function<std::string()>;

// Writes a report given as JSON text to the member's report.json, redacted piece by piece as
// below, and says nothing of the member's end: the report of a member that then dies. Whether it
// was written; a report that was not is said on stderr, after `keep` (when given) published what
// only the report held, and fails the run.
bool write_report_text(const EventEmitter& emitter, const ReportTextWriter& write_text,
                       const std::filesystem::path& member_dir, std::uint64_t* bytes = nullptr,
                       const LostReportKeeper& keep = {}, FiringNumber firing = {});

// The same for a completed member whose report is already JSON text that carries neither
// `verdicts` nor a `completion_reason` (a harness member's driver report), written piece by
// piece: each piece is redacted string by string and written as it comes, never read back into a
// value, so a report of many events is never held whole.
EngineOutcome write_settled_report_text(const EventEmitter& emitter,
                                        const ReportTextWriter& write_text,
                                        const std::filesystem::path& member_dir,
                                        const LostReportKeeper& keep = {},
                                        FiringNumber firing = {});

}  // namespace tessaloom
