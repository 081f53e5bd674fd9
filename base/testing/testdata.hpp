// Where the tests and benches find the public conformance suites and recorded agent-CLI outputs
// they read, and how a test ends when its suite is not there: skipped with one line saying what
// is missing and how to provide it, or failed when the suites are required (as CI requires them).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace base::testing {

// One suite the tests read, a folder below the suites' root.
enum class TestdataSuite {
  toml,            // toml-test/tests: the TOML test suite
  json_parsing,    // json-test-suite/test_parsing: the JSON parsing test suite
  json_schema,     // json-schema-test-suite: the JSON Schema test suite
  harness_output,  // harness-output: recorded outputs of the agent CLIs
};

// The suites' root: TESSALOOM_TESTDATA_DIR from the environment when set, so that a built test
// program can be pointed at a copy without configuring again; else the folder the build was
// configured with. Empty when neither names one.
std::filesystem::path testdata_root();

// Whether a missing suite fails its test instead of skipping it: TESSALOOM_REQUIRE_TESTDATA set
// to anything but "" or "0".
bool testdata_required();

// The suite's folder, or the one line that says which suite is missing, where it was looked for
// and how to point the tests at a copy.
std::expected<std::filesystem::path, std::string> find_testdata(TestdataSuite suite);

}  // namespace base::testing

// In a test body or a fixture's SetUp: assigns the suite's folder to `target`, or ends the test
// there, skipped with the missing suite's line (failed instead when the suites are required).
#define TESSALOOM_TESTDATA(target, suite)                                                       \
  if (auto tessaloom_testdata_ = ::base::testing::find_testdata(suite); !tessaloom_testdata_) { \
    if (::base::testing::testdata_required()) {                                                 \
      GTEST_FAIL() << tessaloom_testdata_.error()                                               \
                   << "; TESSALOOM_REQUIRE_TESTDATA is set, so it fails";                       \
    }                                                                                           \
    GTEST_SKIP() << tessaloom_testdata_.error();                                                \
  } else                                                                                        \
    target = *std::move(tessaloom_testdata_)
