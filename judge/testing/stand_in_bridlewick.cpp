// The stand-in `bridlewick` script and sample reports for the bridge's tests.
#include "judge/testing/stand_in_bridlewick.hpp"

#include <sys/stat.h>

#include <fstream>

#include "driver/domain/runner/run_report_json.hpp"

namespace vantorel::testing {

namespace fs = std::filesystem;

// Drives tests through a shell script that keeps all its state as files in one temporary
// directory. Each run raises the number in `count`, saves its arguments and input under that
// number, then runs the matching turn body; the readers here load those files back.
StandInBridlewick::StandInBridlewick() {
  // The turn body is sourced with `.`, so it sees `$dir` and `$n`, and its `exit` sets the status
  // of the whole run.
  base::testing::write_file_text(dir_.path() / "bridlewick", R"(#!/bin/sh
dir=$(dirname "$0")
n=$(cat "$dir/count" 2>/dev/null || echo 0)
n=$((n + 1))
echo "$n" > "$dir/count"
for a in "$@"; do printf '%s\0' "$a"; done > "$dir/args-$n"
cat > "$dir/stdin-$n"
if [ -f "$dir/turn-$n.sh" ]; then . "$dir/turn-$n.sh"; else . "$dir/turn-last.sh"; fi
)");
  ::chmod((dir_.path() / "bridlewick").c_str(), 0755);
  // Also creates `turn-last.sh`, so a run with no body of its own still has one to source.
  set_turn(1, "exit 0");
}

void StandInBridlewick::set_turn(int n, std::string_view body) {
  base::testing::write_file_text(dir_.path() / ("turn-" + std::to_string(n) + ".sh"), body);
  // The most recent call supplies the repeating body, even if its `n` is lower than an earlier
  // one.
  base::testing::write_file_text(dir_.path() / "turn-last.sh", body);
}

void StandInBridlewick::set_output(int n, std::string_view stdout_text, int code,
                                   std::string_view stderr_text) {
  const std::string base = "out-" + std::to_string(n);
  base::testing::write_file_text(dir_.path() / base, stdout_text);
  base::testing::write_file_text(dir_.path() / (base + ".err"), stderr_text);
  // The texts go through files, so quotes or `$` in them need no shell escaping.
  set_turn(n, "cat \"$dir/" + base + ".err\" >&2\ncat \"$dir/" + base + "\"\nexit " +
                  std::to_string(code) + "\n");
}

int StandInBridlewick::invocations() const {
  std::error_code ec;
  // `count` first appears when the script runs.
  if (!fs::exists(dir_.path() / "count", ec)) return 0;
  return std::stoi(base::testing::read_file_text(dir_.path() / "count"));
}

std::vector<std::string> StandInBridlewick::args(int n) const {
  const std::string raw =
      base::testing::read_file_text(dir_.path() / ("args-" + std::to_string(n)));
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Each argument ends in a NUL, so empty ones survive: `a\0\0` gives "a" and "".
    if (raw[i] == '\0') {
      out.push_back(raw.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string StandInBridlewick::input(int n) const {
  return base::testing::read_file_text(dir_.path() / ("stdin-" + std::to_string(n)));
}

bridlewick::RunReport sample_report(const std::vector<std::string>& harness_ids,
                                    std::string_view text) {
  bridlewick::RunReport report;
  report.bridlewick_version = "0.26.0";
  report.prompt = "p";
  for (const auto& id : harness_ids) {
    bridlewick::RunResult result;
    result.harness = id;
    result.harness_id = id;
    result.bin = id;
    result.text = std::string(text);
    result.command = {id};
    report.results.push_back(std::move(result));
  }
  return report;
}

std::string report_json(const bridlewick::RunReport& report) {
  return bridlewick::run_report_to_json(report);
}

}  // namespace vantorel::testing
