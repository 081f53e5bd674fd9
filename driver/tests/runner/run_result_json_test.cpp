/*
 * Checks the JSON text of a single run result and its way back into a record. A result with some
 * members filled is written by run_result_to_json and parsed, and that one parsed value then
 * serves the checks of key order, of values and of two reads through read_report_result. The
 * second read comes after left_ended has been erased from the value, so the check of that list's
 * JSON has to stand before it. Telemetry is checked in three written forms, one inside the result
 * and two written on their own.
 */
#include "driver/domain/runner/run_result_json.hpp"

#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"

namespace bridlewick {
namespace {

TEST(RunResultJson, EveryKeyInRecordOrderWithNullsForAbsentMembers) {
  RunResult result;
  result.harness = "codex";
  result.harness_id = "codex";
  result.bin = "codex";
  result.status = TurnStatus::SpawnError;
  result.prompt = "p";
  result.command = {"codex", "exec"};
  result.output_format = OutputFormat::Json;
  result.duration_ms = 12;
  result.telemetry = PartialInvocation{"2026-07-29T12:00:00Z"};
  result.schema_attempts = 1;
  result.error = "failed";
  // The pair is a process id and its command line, written as an object with the keys pid and
  // command.
  result.left_ended = {{4301, "python3 -m http.server"}};
  const std::string text = run_result_to_json(result);
  auto parsed = base::parse_json(text);
  ASSERT_TRUE(parsed) << text;
  std::vector<std::string> keys;
  // Keys are gathered in iteration order, so the comparison below can hold only if the parsed
  // value keeps the order of the text and does not sort its members.
  for (const auto& [key, value] : parsed->items()) keys.push_back(key);
  const std::vector<std::string> expected = {"harness",
                                             "variant",
                                             "harness_id",
                                             "bin",
                                             "available",
                                             "status",
                                             "prompt",
                                             "model",
                                             "observed_model",
                                             "exit_code",
                                             "signal",
                                             "duration_ms",
                                             "attempts",
                                             "telemetry",
                                             "command",
                                             "output_format",
                                             "text",
                                             "text_source",
                                             "usage",
                                             "usage_source",
                                             "session_usage",
                                             "session_id",
                                             "events",
                                             "events_source",
                                             "structured",
                                             "schema_valid",
                                             "schema_attempts",
                                             "schema_error",
                                             "failure_kind",
                                             "work",
                                             "failure_kind_source",
                                             "stdout",
                                             "stderr",
                                             "error",
                                             "left_running",
                                             "left_ended"};
  EXPECT_EQ(keys, expected);
  // The status is written with a hyphen, unlike the underscore spelling that failure kinds use.
  EXPECT_EQ((*parsed)["status"], "spawn-error");
  EXPECT_EQ((*parsed)["variant"], nullptr);
  // Absence has three forms in these checks: an uncounted attempts is the number 0, an unset
  // variant or session_usage is null, and an empty left_running is an empty list.
  EXPECT_EQ((*parsed)["attempts"], 0);
  EXPECT_EQ((*parsed)["session_usage"], nullptr);
  EXPECT_EQ((*parsed)["left_running"].dump(), "[]");
  EXPECT_EQ((*parsed)["left_ended"].dump(), R"([{"pid":4301,"command":"python3 -m http.server"}])");
  // Read back as written; a report of an earlier driver, without the lists, has none.
  auto read = read_report_result(base::ValueRef(*parsed));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->left_ended, result.left_ended);
  // The parsed value is changed in place to look like a report without the list. The missing key
  // must read as an empty list and not as a refusal.
  parsed->erase("left_ended");
  read = read_report_result(base::ValueRef(*parsed));
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->left_ended.empty());
  EXPECT_EQ((*parsed)["telemetry"].dump(),
            R"({"source":"partial_invocation","started_at":"2026-07-29T12:00:00Z"})");
  EXPECT_EQ(execution_telemetry_to_json(StdoutObserved{40}),
            R"({"source":"stdout_observed","tool_ms":40})");
  // The start "a" is written as given, so the writer does not check the instant; the reader does.
  // Empty members are written as null and not left out, because the reader refuses measured
  // telemetry that lacks one of these keys, for instance finished_at.
  EXPECT_EQ(
      execution_telemetry_to_json(ProviderMeasured{"a", std::nullopt, 1, 2, std::nullopt}),
      R"({"source":"provider_measured","started_at":"a","finished_at":null,"model_ms":1,"tool_ms":2,"time_to_first_token_ms":null})");
}

}  // namespace
}  // namespace bridlewick
