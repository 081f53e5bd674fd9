// Installing the stand-in harness for a test: a private bin directory of links, its script
// and the directory its invocations are recorded in.
#include "driver/testing/mock_harness_bin.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "driver/io/stand_in/mock_harness.hpp"

namespace bridlewick::testing {

namespace fs = std::filesystem;

fs::path mock_harness_executable() {
  return BRIDLEWICK_MOCK_HARNESS_EXE;
}

fs::path bridlewick_executable() {
  return BRIDLEWICK_EXE;
}

MockHarnessBin::MockHarnessBin() {
  fs::create_directories(bin_dir());
  fs::create_directories(record_dir());
  set_script(base::Json::object());
}

void MockHarnessBin::install_all() {
  for (std::string_view name : kMockHarnessNames) install(name);
}

fs::path MockHarnessBin::install(std::string_view name) {
  fs::path link = bin_dir() / std::string(name);
  // create_symlink fails on a path that exists, so an earlier entry goes first. remove takes away
  // the link itself, not the executable it leads to, and a missing entry is no error.
  std::error_code ec;
  fs::remove(link, ec);
  fs::create_symlink(mock_harness_executable(), link);
  return link;
}

fs::path MockHarnessBin::install_missing_interpreter(std::string_view name) {
  fs::path script = bin_dir() / std::string(name);
  std::error_code ec;
  // If install left a link here, it has to go first: chmod follows links and would change the
  // shared executable instead of a script of its own.
  fs::remove(script, ec);
  ::base::testing::write_file_text(script, "#!/nonexistent/bridlewick-interpreter\nexit 0\n");
  ::chmod(script.c_str(), 0755);
  return script;
}

void MockHarnessBin::set_script(const base::Json& script) {
  ::base::testing::write_file_text(script_path(), base::to_pretty_json(script) + "\n");
}

std::vector<std::pair<std::string, std::string>> MockHarnessBin::child_env() const {
  std::string path = bin_dir().string();
  if (const char* inherited = std::getenv("PATH")) path += std::string(":") + inherited;
  return {{"PATH", path},
          {std::string(kMockScriptEnv), script_path().string()},
          {std::string(kMockRecordEnv), record_dir().string()}};
}

std::vector<base::Json> MockHarnessBin::records(std::string_view name) const {
  std::vector<base::Json> out;
  // Reads curl-0.json, curl-1.json and so on for "curl", and stops at the first number that has no
  // file.
  for (int n = 0;; ++n) {
    fs::path file = record_dir() / (std::string(name) + "-" + std::to_string(n) + ".json");
    if (!fs::exists(file)) return out;
    auto value = base::parse_json(::base::testing::read_file_text(file));
    // A record that does not parse still takes its place as a default Json, so index n stays
    // invocation n.
    out.push_back(value ? *value : base::Json());
  }
}

}  // namespace bridlewick::testing
