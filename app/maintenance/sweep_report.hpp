#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/maintenance/sweep_scratch.hpp"

namespace tessaloom {

// The sweep's report as `sweep --format json` writes it, fields in output order.
struct SweepReport {
  struct Examined {
    std::string family;
    std::string path;
    std::uint64_t directories = 0;
  };
  struct NotExamined {
    std::string family;
    std::string path;
    std::string reason;
    std::string owner;
  };
  struct Reclaimed {
    std::string path;
    std::uint64_t bytes = 0;
  };
  struct Retained {
    std::string path;
    std::string why;
  };
  struct Totals {
    std::uint64_t examined_directories = 0;
    std::uint64_t reclaimed = 0;
    std::uint64_t reclaimed_bytes = 0;
    std::uint64_t retained = 0;
  };

  std::uint32_t schema_version = 1;
  std::string verb = "tessaloom sweep";
  bool dry_run = false;
  double min_age_hours = 0.0;
  std::vector<Examined> examined;
  std::vector<NotExamined> not_examined;
  std::vector<Reclaimed> reclaimed;  // reclaimed, or would be on a dry run
  std::vector<Retained> retained;
  Totals totals;
};

SweepReport build_sweep_report(const SweepFindings& findings);

// The report as one pretty JSON object (no final line feed).
std::string sweep_report_json(const SweepReport& report);

// The text report's lines, without line ends.
std::vector<std::string> render_sweep_text(const SweepFindings& findings);

// A byte count for people: "{} B" below 1024, else KiB up to TiB with one decimal, rounded to
// the nearest tenth with exact ties to even ("1.5 KiB", "2048.0 TiB").
std::string size_text(std::uint64_t bytes);

}  // namespace tessaloom
