// The test suites' lookup: the environment's folder over the configured one, the one line a
// missing suite gives, and when the suites are required.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "base/testing/temp_dir.hpp"
#include "base/testing/testdata.hpp"

namespace {

namespace fs = std::filesystem;
using base::testing::TestdataSuite;

// Sets a variable for the scope (unsets it for nullopt) and puts back what was there.
class ScopedEnv {
 public:
  // The old value is read before the new one is set, so scopes nest: an inner object puts back
  // what the outer one set, as long as they end in reverse order.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string because the pointer getenv returns may go stale once setenv runs.
    // before_ stays nullopt for a variable that was not set, which keeps "unset" apart from "set
    // but empty" for the destructor.
    if (const char* before = std::getenv(name)) before_ = before;
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { before_ ? ::setenv(name_, before_->c_str(), 1) : ::unsetenv(name_); }
  // A copy would put the old value back a second time, at the end of its own scope.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> before_;
};

TEST(Testdata, TheEnvironmentsFolderServesAndAMissingSuiteSaysWhatAndHow) {
  base::testing::TempDir root;
  fs::create_directories(root.path() / "toml-test" / "tests");
  // A plain file under the suite's name: the lookup must ask for a folder, not just for something
  // that exists.
  base::testing::write_file_text(root.path() / "harness-output", "a file, not the folder");
  ScopedEnv env("TESSALOOM_TESTDATA_DIR", root.path().string());

  EXPECT_EQ(base::testing::testdata_root(), root.path());
  const auto toml = base::testing::find_testdata(TestdataSuite::toml);
  ASSERT_TRUE(toml) << toml.error();
  EXPECT_EQ(*toml, root.path() / "toml-test" / "tests");

  const struct {
    TestdataSuite suite;
    std::string line_start;
  } missing[] = {
      {TestdataSuite::json_schema, "testdata missing: the JSON Schema test suite, no folder " +
                                       (root.path() / "json-schema-test-suite").string() + ";"},
      {TestdataSuite::json_parsing,
       "testdata missing: the JSON parsing test suite, no folder " +
           (root.path() / "json-test-suite" / "test_parsing").string() + ";"},
      {TestdataSuite::harness_output,
       "testdata missing: the recorded agent-CLI outputs, no folder " +
           (root.path() / "harness-output").string() + ";"},
  };
  for (const auto& row : missing) {
    const auto found = base::testing::find_testdata(row.suite);
    ASSERT_FALSE(found) << *found;
    EXPECT_TRUE(found.error().starts_with(row.line_start)) << found.error();
    EXPECT_NE(found.error().find("TESSALOOM_TESTDATA_DIR"), std::string::npos);
    EXPECT_EQ(found.error().find('\n'), std::string::npos) << "one line";
  }
}

TEST(Testdata, ARelativeFolderIsTakenFromWhereTheTestRuns) {
  // Paths compare element by element without resolving "..", so the root must come back already
  // normalised: "some/where/../suites" becomes "some/suites" under the current directory.
  ScopedEnv env("TESSALOOM_TESTDATA_DIR", "some/where/../suites");
  EXPECT_EQ(base::testing::testdata_root(), fs::current_path() / "some" / "suites");
}

TEST(Testdata, AnEmptyVariableLeavesTheConfiguredFolder) {
  fs::path configured;
  {
    // The inner scope ends before the empty value is set, so the configured folder is read with
    // the variable truly absent.
    ScopedEnv unset("TESSALOOM_TESTDATA_DIR", std::nullopt);
    configured = base::testing::testdata_root();
  }
  ScopedEnv empty("TESSALOOM_TESTDATA_DIR", "");
  EXPECT_EQ(base::testing::testdata_root(), configured);
}

TEST(Testdata, RequiredByAnySettingButEmptyOrZero) {
  const struct {
    std::optional<std::string> value;
    bool required;
  } rows[] = {{std::nullopt, false}, {"", false}, {"0", false}, {"1", true}, {"yes", true}};
  for (const auto& row : rows) {
    // Built anew for each row, so every row starts from the environment the test was given.
    ScopedEnv env("TESSALOOM_REQUIRE_TESTDATA", row.value);
    EXPECT_EQ(base::testing::testdata_required(), row.required) << row.value.value_or("(unset)");
  }
}

}  // namespace
