// What a sweep found, as the JSON report and as the operator's text report. Both walk the
// findings in the same order: families as given, directories as sorted.
#include "app/maintenance/sweep_report.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>

#include "base/fs/os_error.hpp"
#include "base/json/json.hpp"
#include "base/json/json_writer.hpp"

namespace tessaloom {
namespace {

// Completes "director": 1 gives "directory", while 0 and 2 give "directories".
std::string_view plural_y(std::uint64_t count) {
  return count == 1 ? "y" : "ies";
}

// Families that could not be examined have no directory list and are passed over silently, so a
// caller has to report them itself.
template <typename Visit>
void each_finding(const SweepFindings& findings, Visit visit) {
  for (const auto& family : findings.families) {
    if (const auto* directories = family.directories()) {
      for (const auto& finding : *directories) visit(finding);
    }
  }
}

// The names joined by ", ", or "none".
std::string join_or_none(const std::vector<std::string>& items) {
  return items.empty() ? std::string("none") : fmt::format("{}", fmt::join(items, ", "));
}

}  // namespace

// Walks the families twice: first for what was and was not examined, then for the single findings,
// which end up in two flat lists without their family.
SweepReport build_sweep_report(const SweepFindings& findings) {
  SweepReport report;
  report.dry_run = !findings.remove;
  // The conversion to double comes before the division, so fractions survive: 5400 seconds give
  // 1.5 hours, and half a second still counts.
  report.min_age_hours = (static_cast<double>(findings.min_age.seconds) +
                          static_cast<double>(findings.min_age.nanoseconds) / 1e9) /
                         3600.0;
  for (const auto& family : findings.families) {
    const std::string name(scratch_family_name(family.family));
    const std::string path = base::path_text(family.directory);
    // A null list means that the result holds a NotExamined, which the std::get in the other
    // branch relies on, as it would throw otherwise.
    if (const auto* directories = family.directories()) {
      report.examined.push_back({name, path, directories->size()});
      report.totals.examined_directories += directories->size();
    } else {
      report.not_examined.push_back(
          {name, path, std::get<NotExamined>(family.result).reason,
           fmt::format("{}, once {} is a directory this process can list", report.verb, path)});
    }
  }
  each_finding(findings, [&](const DirectoryFinding& finding) {
    // Everything that is not Retained goes to `reclaimed`, so a directory that a dry run would
    // remove is listed and summed like one really removed; `dry_run` tells them apart. A retained
    // directory's size is dropped here.
    if (const auto* kept = std::get_if<Retained>(&finding.outcome)) {
      report.retained.push_back({base::path_text(finding.path), kept->reason});
    } else {
      report.reclaimed.push_back({base::path_text(finding.path), finding.bytes});
      report.totals.reclaimed_bytes += finding.bytes;
    }
  });
  // Taken from the finished lists, so these two totals cannot differ from the number of entries
  // written.
  report.totals.reclaimed = report.reclaimed.size();
  report.totals.retained = report.retained.size();
  return report;
}

std::string sweep_report_json(const SweepReport& report) {
  base::Json out = base::Json::object();
  out["schema_version"] = report.schema_version;
  out["verb"] = report.verb;
  out["dry_run"] = report.dry_run;
  out["min_age_hours"] = report.min_age_hours;
  // Each list is created before its loop, so that one without entries is written as [] and its key
  // is still there for the reader.
  out["examined"] = base::Json::array();
  for (const auto& item : report.examined) {
    // Json takes a braced list as an object when each element is a pair that starts with a string,
    // which is the case here.
    out["examined"].push_back(base::Json{
        {"family", item.family}, {"path", item.path}, {"directories", item.directories}});
  }
  out["not_examined"] = base::Json::array();
  for (const auto& item : report.not_examined) {
    out["not_examined"].push_back(base::Json{{"family", item.family},
                                             {"path", item.path},
                                             {"reason", item.reason},
                                             {"owner", item.owner}});
  }
  out["reclaimed"] = base::Json::array();
  for (const auto& item : report.reclaimed) {
    out["reclaimed"].push_back(base::Json{{"path", item.path}, {"bytes", item.bytes}});
  }
  out["retained"] = base::Json::array();
  for (const auto& item : report.retained) {
    out["retained"].push_back(base::Json{{"path", item.path}, {"why", item.why}});
  }
  out["totals"] = base::Json{{"examined_directories", report.totals.examined_directories},
                             {"reclaimed", report.totals.reclaimed},
                             {"reclaimed_bytes", report.totals.reclaimed_bytes},
                             {"retained", report.totals.retained}};
  return base::to_pretty_json(out);
}

// Works from the findings and not from a SweepReport, so it keeps its own sums. They must follow
// the same rule as build_sweep_report, or the two reports would disagree about one sweep.
std::vector<std::string> render_sweep_text(const SweepFindings& findings) {
  std::vector<std::string> lines;
  std::vector<std::string> examined;
  std::vector<std::string> unexamined;
  std::uint64_t reclaimed_count = 0;
  std::uint64_t reclaimed_bytes = 0;
  for (const auto& family : findings.families) {
    const std::string_view name = scratch_family_name(family.family);
    const std::string path = base::path_text(family.directory);
    const auto* directories = family.directories();
    if (directories == nullptr) {
      const auto& reason = std::get<NotExamined>(family.result).reason;
      lines.push_back(
          fmt::format("sweep: could not examine family {} at {}: {}", name, path, reason));
      unexamined.push_back(fmt::format("{} ({})", name, reason));
      // A family without a listing has neither findings nor a count of foreign directories to
      // print.
      continue;
    }
    examined.emplace_back(name);
    lines.push_back(fmt::format("sweep: examined family {} at {} \u2014 {} director{}", name, path,
                                directories->size(), plural_y(directories->size())));
    for (const auto& finding : *directories) {
      const std::string size = size_text(finding.bytes);
      const std::string finding_path = base::path_text(finding.path);
      if (const auto* kept = std::get_if<Retained>(&finding.outcome)) {
        // The path is not added, because the reasons the sweep words itself already open with it.
        lines.push_back(fmt::format("sweep:   retained ({}): {}", size, kept->reason));
        continue;
      }
      // Reached by removed and would-be-removed directories alike. A removal that failed came back
      // as Retained, so its bytes are not in the sum.
      ++reclaimed_count;
      reclaimed_bytes += finding.bytes;
      const bool done = std::holds_alternative<Reclaimed>(finding.outcome);
      lines.push_back(fmt::format("sweep:   {} {} ({})", done ? "reclaimed" : "would reclaim",
                                  finding_path, size));
    }
    // These directories are not among the findings, so the count in the "examined" line above
    // leaves them out.
    if (family.foreign_directories > 0) {
      lines.push_back(fmt::format("sweep:   passed over {} director{} another user owns",
                                  family.foreign_directories,
                                  plural_y(family.foreign_directories)));
    }
  }
  // Written even when nothing was found, with "none" for an empty list, so the text always ends by
  // saying what it covers.
  lines.push_back(fmt::format(
      "sweep: {} {} from {} director{}; of the scratch families this tessaloom build knows it "
      "writes, examined: {}; unexamined: {}; this covers those families only \u2014 not the host, "
      "and not scratch another tool owns",
      findings.remove ? "reclaimed" : "would reclaim", size_text(reclaimed_bytes), reclaimed_count,
      plural_y(reclaimed_count), join_or_none(examined), join_or_none(unexamined)));
  return lines;
}

std::string size_text(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // Stops at the last unit, however large the value. 5242880 bytes start as 5120.0 KiB and become
  // 5.0 MiB after one step. The unit is settled before rounding, so 1048575 bytes print as "1024.0
  // KiB".
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  // The C library rounds the exact binary value, ties to even, as the report wants.
  char digits[64];
  // The largest 64-bit count comes to 16777216.0 in TiB, ten characters, so the buffer has ample
  // room.
  std::snprintf(digits, sizeof digits, "%.1f", value);
  return fmt::format("{} {}", digits, kUnits[unit]);
}

}  // namespace tessaloom
