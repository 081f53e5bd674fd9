// The suites' root and the lookup of one suite, with the line a test says when it is missing.

#include "base/testing/testdata.hpp"

#include <cstdlib>
#include <system_error>

namespace base::testing {

namespace {

namespace fs = std::filesystem;

struct SuiteFolder {
  std::string_view folder;  // below the suites' root
  std::string_view name;    // as the line names it
};

SuiteFolder folder_of(TestdataSuite suite) {
  switch (suite) {
    case TestdataSuite::toml:
      return {"toml-test/tests", "the TOML test suite"};
    case TestdataSuite::json_parsing:
      return {"json-test-suite/test_parsing", "the JSON parsing test suite"};
    case TestdataSuite::json_schema:
      return {"json-schema-test-suite", "the JSON Schema test suite"};
    case TestdataSuite::harness_output:
      return {"harness-output", "the recorded agent-CLI outputs"};
  }
  return {"", "an unknown suite"};
}

const char* nonempty_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

fs::path testdata_root() {
  if (const char* named = nonempty_env("TESSALOOM_TESTDATA_DIR")) {
    // A relative folder is taken from where the program runs, and the line shows it whole.
    std::error_code ec;
    fs::path whole = fs::absolute(named, ec);
    return ec ? fs::path(named) : whole.lexically_normal();
  }
  return fs::path(TESSALOOM_CONFIGURED_TESTDATA_DIR);
}

bool testdata_required() {
  const char* value = nonempty_env("TESSALOOM_REQUIRE_TESTDATA");
  return value != nullptr && std::string_view(value) != "0";
}

std::expected<fs::path, std::string> find_testdata(TestdataSuite suite) {
  const SuiteFolder wanted = folder_of(suite);
  const fs::path root = testdata_root();
  std::string where;
  if (root.empty()) {
    where =
        "no folder of test suites is configured (none was beside the project as "
        "../shared/testdata)";
  } else {
    const fs::path folder = root / wanted.folder;
    std::error_code ec;
    if (fs::is_directory(folder, ec)) return folder;
    where = "no folder " + folder.string();
  }
  return std::unexpected("testdata missing: " + std::string(wanted.name) + ", " + where +
                         "; point TESSALOOM_TESTDATA_DIR at a copy of the suites, in the "
                         "environment or at configure time (cmake -DTESSALOOM_TESTDATA_DIR=DIR)");
}

}  // namespace base::testing
