// `bridlewick run --schema` end to end: the answer a stand-in harness prints is checked against
// the user's schema file as both texts wrote their numbers, whether it arrives as a native
// harness's `structured_output` or in a final text.
#include <gtest/gtest.h>

#include <string>

#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/proc/child_process.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/testdata.hpp"
#include "driver/testing/mock_harness_bin.hpp"

namespace bridlewick {
namespace {

using base::Json;

// Each case once gave the other verdict but the last two: a `multipleOf` written with more digits
// than a double's shortest decimal divides neither the answer's text nor its double.
TEST(SchemaAnswerRun, NumbersAreCheckedAsTheirTextsWroteThem) {
  testing::MockHarnessBin bin;
  bin.install("claude");
  bin.install("qwen");
  base::testing::TempDir home{"bridlewick-schema"};
  struct Case {
    std::string_view label;
    std::string_view divisor;  // as the schema file writes it
    std::string_view number;   // as the harness's answer writes it
    std::string_view harness;
    std::string_view error;  // the result's schema error; empty: the answer meets the schema
  };
  const Case cases[] = {
      {"2^-31 in full, native", "0.0000000004656612873077392578125", "4.656612873077393e-9",
       "claude-code",
       "at `/x`: 4.656612873077393e-9 is not a multiple of 0.0000000004656612873077392578125"},
      {"2^-24 in full, in the final text", "0.000000059604644775390625", "5.960464477539063e-06",
       "qwen", "at `/x`: 5.960464477539063e-06 is not a multiple of 0.000000059604644775390625"},
      {"a tenth as held, native", "0.1000000000000000055511151231257827021181583404541015625",
       "0.3", "claude-code",
       "at `/x`: 0.3 is not a multiple of "
       "0.1000000000000000055511151231257827021181583404541015625"},
      {"a tenth, three tenths as held, in the final text", "0.1",
       "0.299999999999999988897769753748434595763683319091796875", "qwen",
       "at `/x`: 0.299999999999999988897769753748434595763683319091796875 is not a multiple of "
       "0.1"},
      {"1e23 against 1e22, native", "1e22", "1e23", "claude-code", ""},
      {"decimals no double holds, in the final text", "0.0001", "0.0075", "qwen", ""},
      {"one against 2^-31 in full, native", "0.0000000004656612873077392578125", "1", "claude-code",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string schema_path = (home.path() / "schema.json").string();
    base::testing::write_file_text(
        schema_path,
        R"({"type":"object","properties":{"x":{"multipleOf":)" + std::string(c.divisor) + "}}}");
    const std::string answer = R"({"x":)" + std::string(c.number) + "}";
    Json turn;
    if (c.harness == "claude-code") {
      // What claude prints holds the answer as a member, with the number's own text.
      turn["stdout"] = {
          R"({"type":"result","result":"done","session_id":"s1","structured_output":)" + answer +
          "}"};
    } else {
      turn["stdout"] = {answer};
    }
    bin.set_script(
        Json{{"programs", {{c.harness == "qwen" ? "qwen" : "claude", {{"turns", {turn}}}}}}});
    base::ChildSpec spec;
    spec.program = testing::bridlewick_executable();
    spec.args = {
        "run",       "--no-config",          "--compact", "--prompt",  "p",
        "--harness", std::string(c.harness), "--schema",  schema_path, "--schema-max-retries",
        "0"};
    spec.env_add = bin.child_env();
    spec.env_add.emplace_back("HOME", home.path().string());
    spec.env_add.emplace_back("XDG_STATE_HOME", (home.path() / "state").string());
    spec.env_add.emplace_back("XDG_CONFIG_HOME", (home.path() / "config").string());
    spec.env_remove = {"BRIDLEWICK_HARNESSES", "BRIDLEWICK_HISTORY", "BRIDLEWICK_STREAM",
                       "BRIDLEWICK_CONFIG", "BRIDLEWICK_RUN_MODE"};
    spec.cwd = home.path();
    auto ran = base::run_captured(std::move(spec), std::nullopt, std::chrono::seconds(60));
    ASSERT_TRUE(ran) << ran.error().text;
    auto report = base::parse_json(ran->stdout_bytes);
    ASSERT_TRUE(report && report->is_object()) << ran->stdout_bytes << ran->stderr_bytes;
    ASSERT_EQ((*report)["results"].size(), 1u) << *report;
    const Json& result = (*report)["results"][0];
    EXPECT_EQ(result["schema_valid"], c.error.empty()) << result;
    EXPECT_EQ(result["schema_error"], c.error.empty() ? Json(nullptr) : Json(c.error)) << result;
    EXPECT_TRUE(ran->status.exited_with(c.error.empty() ? 0 : 1)) << ran->stderr_bytes;
  }
}

}  // namespace
}  // namespace bridlewick
