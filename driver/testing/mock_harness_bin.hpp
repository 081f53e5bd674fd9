#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json.hpp"
#include "base/json/json_writer.hpp"
#include "base/testing/temp_dir.hpp"

namespace bridlewick::testing {

// The executable names the stand-in harness is installed under: the eight harnesses' and
// `curl` for the usage probes.
inline constexpr std::string_view kMockHarnessNames[] = {
    "claude", "codex", "opencode", "goose", "qwen", "crush", "copilot", "cursor-agent", "curl"};

// A temporary `bin/` of stand-in harnesses with their script and record directory, removed
// when dropped. Give a child `child_env()` (or put `bin_dir()` first on PATH) and it runs the
// stand-in under the harness's name; `records(name)` reads back each invocation.
class MockHarnessBin {
 public:
  MockHarnessBin();

  const std::filesystem::path& root() const { return scratch_.path(); }
  std::filesystem::path bin_dir() const { return root() / "bin"; }
  std::filesystem::path record_dir() const { return root() / "records"; }
  std::filesystem::path script_path() const { return root() / "script.json"; }

  // The stand-in under every name of kMockHarnessNames (symbolic links to the executable).
  void install_all();
  // The stand-in under one name; returns the installed path.
  std::filesystem::path install(std::string_view name);
  // A script under the name whose interpreter does not exist: starting it fails.
  std::filesystem::path install_missing_interpreter(std::string_view name);

  // Replaces the script every stand-in reads (see driver/io/stand_in/mock_harness.hpp).
  void set_script(const base::Json& script);

  // PATH (bin first, then the inherited PATH), the script and the record directory.
  std::vector<std::pair<std::string, std::string>> child_env() const;

  // The records of one executable name, in invocation order.
  std::vector<base::Json> records(std::string_view name) const;

 private:
  base::testing::TempDir scratch_{"bridlewick-mock"};
};

// The stand-in harness executable built with the tests.
std::filesystem::path mock_harness_executable();

// The `bridlewick` executable built with the tests.
std::filesystem::path bridlewick_executable();

}  // namespace bridlewick::testing
