// `bridlewick run --schema` end to end: the answer a stand-in harness prints is checked against
// the user's schema file as both texts wrote their numbers, whether it arrives as a native
// harness's `structured_output` or in a final text.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/proc/child_process.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/testdata.hpp"
#include "driver/testing/mock_harness_bin.hpp"

namespace bridlewick {
namespace {

using base::Json;

// `bridlewick run` with `args` after the verb, in `home`, its harnesses the stand-ins of `bin`.
base::ChildSpec run_in(const testing::MockHarnessBin& bin, const base::testing::TempDir& home,
                       std::vector<std::string> args) {
  base::ChildSpec spec;
  spec.program = testing::bridlewick_executable();
  spec.args = {"run", "--no-config", "--compact", "--prompt", "p"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.env_add = bin.child_env();
  spec.env_add.emplace_back("HOME", home.path().string());
  spec.env_add.emplace_back("XDG_STATE_HOME", (home.path() / "state").string());
  spec.env_add.emplace_back("XDG_CONFIG_HOME", (home.path() / "config").string());
  spec.env_remove = {"BRIDLEWICK_HARNESSES", "BRIDLEWICK_HISTORY", "BRIDLEWICK_STREAM",
                     "BRIDLEWICK_CONFIG", "BRIDLEWICK_RUN_MODE"};
  spec.cwd = home.path();
  return spec;
}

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
    base::ChildSpec spec = run_in(bin, home,
                                  {"--harness", std::string(c.harness), "--schema", schema_path,
                                   "--schema-max-retries", "0"});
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

// A harness that takes the schema only on its command line (claude's `--json-schema`) is refused
// one longer than an argument may be before any turn, with the schema's size and the limit; one
// within it runs, and so does a harness given the schema in its prompt. Before, the spawn failed
// as "Argument list too long ... check the binary exists and is executable", after every turn
// before it.
TEST(SchemaAnswerRun, ASchemaLongerThanAnArgumentIsRefusedBeforeAnyTurn) {
  testing::MockHarnessBin bin;
  bin.install("claude");
  bin.install("qwen");
  base::testing::TempDir home{"bridlewick-schema"};
  const std::size_t limit = 32 * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) - 1;
  // `{"description":"..."}` as compact JSON: 18 bytes and the description.
  auto schema_of = [&](std::size_t bytes) {
    const std::string path = (home.path() / "schema.json").string();
    base::testing::write_file_text(path,
                                   R"({"description":")" + std::string(bytes - 18, 'd') + "\"}");
    return path;
  };
  bin.set_script(Json::parse(R"({"programs": {
      "claude": {"turns": [{"stdout": ["{\"type\":\"result\",\"result\":\"done\",\"session_id\":\"s1\",\"structured_output\":{}}"]}]},
      "qwen": {"turns": [{"stdout": ["{}"]}]}}})"));
  auto run = [&](const std::string& schema, std::vector<std::string> harnesses) {
    std::vector<std::string> args = {"--run-mode",           "parallel", "--schema", schema,
                                     "--schema-max-retries", "0"};
    for (const std::string& harness : harnesses) {
      args.push_back("--harness");
      args.push_back(harness);
    }
    base::ChildSpec spec = run_in(bin, home, std::move(args));
    auto ran = base::run_captured(std::move(spec), std::nullopt, std::chrono::seconds(60));
    EXPECT_TRUE(ran) << ran.error().text;
    return std::move(*ran);
  };

  const auto refused = run(schema_of(limit + 1), {"qwen", "claude-code"});
  EXPECT_TRUE(refused.status.exited_with(2)) << refused.stderr_bytes;
  EXPECT_EQ(refused.stdout_bytes, "");
  EXPECT_EQ(refused.stderr_bytes,
            fmt::format("bridlewick: error: the answer schema is {} bytes as compact JSON, and "
                        "harness `claude-code` takes its schema only on its command line "
                        "(`--json-schema`), where one argument may hold at most {} bytes; nothing "
                        "was run. Shorten the schema (its `$defs` and descriptions count), or run "
                        "a harness that is given the schema in its prompt\n",
                        limit + 1, limit));
  EXPECT_TRUE(bin.records("claude").empty());
  EXPECT_TRUE(bin.records("qwen").empty());

  for (const auto& [bytes, harness] :
       {std::pair{limit, std::string("claude-code")}, std::pair{limit + 1, std::string("qwen")}}) {
    SCOPED_TRACE(harness);
    const auto ran = run(schema_of(bytes), {harness});
    EXPECT_TRUE(ran.status.exited_with(0)) << ran.stderr_bytes;
    auto report = base::parse_json(ran.stdout_bytes);
    ASSERT_TRUE(report && report->is_object()) << ran.stderr_bytes;
    EXPECT_EQ((*report)["results"][0]["schema_valid"], true) << *report;
  }
}

}  // namespace
}  // namespace bridlewick
