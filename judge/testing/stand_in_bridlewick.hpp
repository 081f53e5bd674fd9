#pragma once

// A stand-in `bridlewick` executable for the bridge's tests: a shell script that records each
// invocation's arguments and standard input and then runs the scripted body of that invocation
// (the last one given repeats).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "driver/domain/runner/run_report.hpp"

namespace vantorel::testing {

class StandInBridlewick {
 public:
  StandInBridlewick();

  std::string executable() const { return (dir_.path() / "bridlewick").string(); }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // The shell body of invocation `n` (from 1), run after its input was recorded.
  void set_turn(int n, std::string_view body);
  // A body that prints `stdout_text` and exits with `code`.
  void set_output(int n, std::string_view stdout_text, int code = 0,
                  std::string_view stderr_text = "");

  int invocations() const;
  std::vector<std::string> args(int n) const;
  std::string input(int n) const;

 private:
  base::testing::TempDir dir_{"stand-in-bridlewick"};
};

// A report with one result per harness id, as the driver writes it, each result "ok" with the
// given text.
bridlewick::RunReport sample_report(const std::vector<std::string>& harness_ids,
                                    std::string_view text = "answer");
// The driver's compact JSON form of a report.
std::string report_json(const bridlewick::RunReport& report);

}  // namespace vantorel::testing
