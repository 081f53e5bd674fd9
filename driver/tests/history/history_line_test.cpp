/*
 * Checks how history lines are read and written as JSON. Small builders make a valid run or event
 * line, a test splices in one change, and read() passes the parsed text to read_history_line,
 * whose result is either a record or an error text. Most cases turn on the line's schema version,
 * since fields and values are accepted only from the version that introduced them. The last test
 * goes the other way, pinning the serialized bytes and then reading a full record back.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json/json_reader.hpp"
#include "driver/domain/history/history_line.hpp"

namespace bridlewick {
namespace {

// A lowercase version 7 UUID. Tests swap it for other spellings by searching for this exact text.
constexpr const char* kId = "0190f5a2-7b3c-7def-8abc-0123456789ab";

// The smallest readable run line; `extra` is spliced in before the closing brace.
std::string run_line(const std::string& version, const std::string& extra = "") {
  // `extra` must begin with a comma. It may repeat a key already present, such as status or usage;
  // the later value is the one that counts, which is how rows below override the defaults.
  return R"({"type":"run","schema_version":")" + version + R"(","history_id":")" + kId +
         R"(","session":"s-20261213T203116Z-1","name":"s","project":"/p","timestamp":"t",)"
         R"("harness":"codex","prompt":"p","permission_mode":"default","status":"ok","usage":{})" +
         extra + "}";
}

// `extra` lands beside the event object, not inside it; to change the event itself, pass the whole
// object as `event`.
std::string event_line(const std::string& version, const std::string& extra = "",
                       const std::string& event = R"({"kind":"tool_call","index":0})") {
  return R"({"type":"event","schema_version":")" + version + R"(","run_id":")" + kId +
         R"(","harness":"codex","event":)" + event + extra + "}";
}

ReadResult<HistoryLine> read(const std::string& text) {
  auto value = base::parse_json(text);
  // A typing slip in a test's JSON is reported here, apart from a refusal by the reader.
  EXPECT_TRUE(value) << text;
  return read_history_line(*value);
}

TEST(HistoryLine, EveryKnownVersionReadsAndOtherTextsAreRefused) {
  // Minors 0 to 9 are the known ones; a new schema minor needs this bound raised and the 1.10
  // refusal below looked at again.
  for (int minor = 0; minor <= 9; ++minor) {
    const std::string version = "1." + std::to_string(minor);
    EXPECT_TRUE(read(run_line(version))) << version;
    EXPECT_TRUE(read(event_line(version))) << version;
    EXPECT_EQ(history_version_minor(version), static_cast<unsigned>(minor));
  }
  // `1.10` is well formed but not a known minor, so it is refused like the malformed texts. The
  // message says v1.0 whatever version the line claims.
  for (const char* version : {"1", "1.10", "2.0", " 1.2", "1.x", ""}) {
    auto run = read(run_line(version));
    ASSERT_FALSE(run) << version;
    EXPECT_EQ(run.error(), "invalid history schema v1.0 run line") << version;
    auto event = read(event_line(version));
    ASSERT_FALSE(event) << version;
    EXPECT_EQ(event.error(), "invalid history schema v1.0 event line") << version;
  }
  EXPECT_TRUE(history_version_at_least("1.9", "1.2"));
  EXPECT_FALSE(history_version_at_least("1.1", "1.2"));
  // A different major version is not "at least" 1.2, even though 2 is greater than 1.
  EXPECT_FALSE(history_version_at_least("2.0", "1.2"));
}

TEST(HistoryLine, FieldsNeedTheVersionThatAllowsThem) {
  // Many rows pair a version that refuses a field or value with one that takes it:
  // session_not_found fails at 1.4 and passes at 1.5, model_mismatch fails at 1.7 and passes at
  // 1.8. A condition can apply on top of the version: at 1.3 `error` is taken with status nonzero
  // or with a failure kind, but refused on a plain ok run.
  const struct {
    const char* version;
    // Unknown keys are ignored and a null failure_kind is accepted, but null labels, status or
    // usage are refused. An exit code must fit in 32 signed bits, so -2147483648 passes and
    // 2147483648 does not. When a variant is given, harness_id must spell harness, colon and
    // variant.
    std::string extra;
    // For the timing rows, a finished run needs non-empty start and finish times and model_ms +
    // tool_ms equal to duration_ms: 5 + 5 passes with 10 and fails with 9. A timeout may lack the
    // finish time, and from 1.3 the split as well. observed_tool_ms, from 1.2, needs duration_ms
    // and excludes started_at.
    bool ok;
  } cases[] = {
      {"1.1", R"(,"status":"cancelled")", false},
      {"1.4", R"(,"status":"cancelled")", true},
      {"1.4", R"(,"failure_kind":"session_not_found")", false},
      {"1.5", R"(,"failure_kind":"session_not_found")", true},
      {"1.5", R"(,"failure_kind":"input_too_large")", false},
      {"1.6", R"(,"failure_kind":"untrusted_directory")", true},
      {"1.7", R"(,"failure_kind":"model_mismatch")", false},
      {"1.8", R"(,"failure_kind":"model_mismatch")", true},
      {"1.8", R"(,"failure_kind":"server_overloaded")", false},
      {"1.9", R"(,"failure_kind":"server_overloaded")", true},
      {"1.0", R"(,"failure_kind":"rate_limit")", true},
      {"1.0", R"(,"failure_kind":"rate-limit")", false},
      {"1.7", R"(,"observed_model":"m")", false},
      {"1.8", R"(,"observed_model":"m")", true},
      {"1.2", R"(,"status":"nonzero","error":"boom")", false},
      {"1.3", R"(,"status":"nonzero","error":"boom")", true},
      {"1.3", R"(,"error":"boom")", false},
      {"1.3", R"(,"failure_kind":"tool_deferred","error":"boom")", true},
      {"1.6", R"(,"status":"nonzero","work":"none")", false},
      {"1.7", R"(,"status":"nonzero","work":"none")", true},
      {"1.7", R"(,"work":"done")", false},
      // Timing shapes.
      {"1.2", R"(,"observed_tool_ms":5,"duration_ms":9)", true},
      {"1.1", R"(,"observed_tool_ms":5,"duration_ms":9)", false},
      {"1.2", R"(,"observed_tool_ms":5,"duration_ms":9,"started_at":"x")", false},
      {"1.2", R"(,"observed_tool_ms":5)", false},
      {"1.1", R"(,"started_at":"a","finished_at":"b","model_ms":5,"tool_ms":5,"duration_ms":10)",
       true},
      {"1.1", R"(,"started_at":"a","finished_at":"b","model_ms":5,"tool_ms":5,"duration_ms":9)",
       false},
      {"1.1", R"(,"started_at":"","finished_at":"b","model_ms":5,"tool_ms":5,"duration_ms":10)",
       false},
      {"1.1", R"(,"status":"timeout","started_at":"a","model_ms":1,"tool_ms":1,"duration_ms":2)",
       true},
      {"1.1", R"(,"started_at":"a","model_ms":1,"tool_ms":1,"duration_ms":2)", false},
      {"1.3", R"(,"started_at":"a","duration_ms":2)", false},
      {"1.3", R"(,"status":"timeout","started_at":"a","duration_ms":2)", true},
      {"1.2", R"(,"status":"timeout","started_at":"a","duration_ms":2)", false},
      {"1.3", R"(,"status":"timeout","started_at":"a","duration_ms":2,"time_to_first_token_ms":3)",
       false},
      {"1.0", R"(,"status":"skipped","model_ms":1)", false},
      {"1.0", R"(,"status":"skipped")", true},
      // Harness keys.
      {"1.0", R"(,"variant":"fast","harness_id":"codex:fast")", true},
      {"1.0", R"(,"variant":"fast","harness_id":"codex")", false},
      {"1.0", R"(,"variant":"fa st")", false},
      {"1.0", R"(,"variant":"f!")", false},
      {"1.0", R"(,"harness_id":"codex:fast")", false},
      // Field rules.
      {"1.0", R"(,"labels":null)", false},
      {"1.0", R"(,"labels":{"team":"a"})", true},
      {"1.0", R"(,"labels":{"team":""})", false},
      {"1.0", R"(,"labels":{"team":1})", false},
      {"1.0", R"(,"exit_code":-2147483648)", true},
      {"1.0", R"(,"exit_code":2147483648)", false},
      {"1.0", R"(,"duration_ms":1.0)", false},
      {"1.0", R"(,"permission_mode":"readonly")", false},
      {"1.0", R"(,"permission_mode":"read-only")", true},
      {"1.0", R"(,"failure_kind":null,"unknown":[1,2])", true},
      {"1.0", R"(,"status":null)", false},
      {"1.0", R"(,"usage":null)", false},
  };
  for (const auto& c : cases) {
    auto line = read(run_line(c.version, c.extra));
    // The conditional reads error() only when the line was refused.
    EXPECT_EQ(line.has_value(), c.ok)
        << c.version << c.extra << (line ? "" : " -> " + line.error());
  }
}

TEST(HistoryLine, RefusesUnknownTypesAndBadIds) {
  for (const char* text :
       {R"({"type":"session"})", R"({"type":7})", R"({"kind":"run"})", R"([1,2])", "3"}) {
    // Valid JSON that is no object, such as an array or a bare number, must come back as the same
    // refusal.
    auto value = base::parse_json(text);
    ASSERT_TRUE(value);
    auto line = read_history_line(*value);
    ASSERT_FALSE(line) << text;
    EXPECT_EQ(line.error(), "invalid history schema v1.0 line") << text;
  }
  std::string upper = run_line("1.0");
  // 36 is the length of a hyphenated UUID, so exactly the id is replaced.
  upper.replace(upper.find(kId), 36, "0190F5A2-7B3C-7DEF-8ABC-0123456789AB");
  auto read_upper = read(upper);
  ASSERT_TRUE(read_upper);
  // Uppercase ids are accepted but stored in lowercase, so ids can be compared as plain text.
  EXPECT_EQ(std::get<HistoryRunRecord>(*read_upper).history_id, kId);

  // In order: no hyphens, braces around the id, a version digit of 0, and a variant digit of c
  // where 8, 9, a or b belongs.
  for (const char* bad :
       {"0190f5a27b3c7def8abc0123456789ab", "{0190f5a2-7b3c-7def-8abc-0123456789ab}",
        "0190f5a2-7b3c-0def-8abc-0123456789ab", "0190f5a2-7b3c-7def-cabc-0123456789ab"}) {
    std::string text = run_line("1.0");
    text.replace(text.find(kId), 36, bad);
    auto line = read(text);
    ASSERT_FALSE(line) << bad;
    EXPECT_EQ(line.error(), kUuidError);
  }
  auto missing_prompt =
      read(R"({"type":"run","schema_version":"1.0","history_id":")" + std::string(kId) +
           R"(","session":"s","name":"s","project":"/p",)"
           R"("timestamp":"t","harness":"codex","permission_mode":"default",)"
           R"("status":"ok","usage":{}})");
  ASSERT_FALSE(missing_prompt);
  // A missing required field is named in the error, unlike the general text for an unknown type or
  // version.
  EXPECT_EQ(missing_prompt.error(), "missing field `prompt`");
}

TEST(HistoryLine, EventLinesCheckTimingSourceSessionNameAndHarness) {
  const std::string timed = R"({"kind":"tool_call","index":0,"timing_source":"provider_measured"})";
  // The version gate reaches inside the event: timing_source is refused at 1.1 and accepted at
  // 1.2.
  EXPECT_FALSE(read(event_line("1.1", "", timed)));
  EXPECT_TRUE(read(event_line("1.2", "", timed)));
  auto upper = read(event_line("1.1", R"(,"session_name":"Release Notes")"));
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error(), kSessionNameError);
  // A null session name reads as absent, while an invalid one fails the whole line.
  auto null_name = read(event_line("1.1", R"(,"session_name":null)"));
  ASSERT_TRUE(null_name);
  EXPECT_FALSE(std::get<HistoryEventLine>(*null_name).session_name);
  // The harness_id rule of run lines holds here too: `codex:fast` needs the variant beside it.
  EXPECT_FALSE(read(event_line("1.1", R"(,"harness_id":"codex:fast")")));
  EXPECT_TRUE(read(event_line("1.1", R"(,"variant":"fast","harness_id":"codex:fast")")));
  EXPECT_FALSE(read(event_line("1.1", "", R"({"kind":"tool_call"})")));
}

TEST(HistoryLine, ErrorTextIsBoundedInCharacters) {
  // Each euro sign is three bytes, so 2048 of them make 6144 bytes and still pass, while 2049
  // one-byte letters fail. The limit therefore counts characters, not bytes.
  std::string euro2048;
  for (int i = 0; i < 2048; ++i) euro2048 += "\xE2\x82\xAC";
  const struct {
    std::string error;
    bool ok;
  } cases[] = {{"", false}, {std::string(2049, 'x'), false}, {euro2048, true}};
  for (const auto& c : cases) {
    auto line = read(run_line("1.3", R"(,"status":"nonzero","error":")" + c.error + "\""));
    EXPECT_EQ(line.has_value(), c.ok) << c.error.size();
    if (!c.ok) {
      EXPECT_EQ(line.error(), "must be non-empty and at most 2048 characters");
    }
  }
  // Null stands for no error text and is accepted, whereas an empty string is not.
  EXPECT_TRUE(read(run_line("1.3", R"(,"status":"nonzero","error":null)")));
}

TEST(HistoryLine, WritesKeysInOrderLeavingOutAbsentOnes) {
  HistoryRunRecord record;
  record.schema_version = "1.1";
  record.history_id = kId;
  record.session = "s-20261213T203116Z-1";
  record.name = "s";
  record.project = "/p";
  record.timestamp = "2026-12-13T20:31:16Z";
  record.harness = "codex";
  record.harness_id = "codex";
  record.prompt = "fix it";
  // Absent values come out in two ways: some keys, such as model and exit_code, are written as
  // null, while labels, variant, observed_model, error and attempts are left out. The line ends
  // with its own newline, so appenders add none.
  EXPECT_EQ(serialize_history_line(record),
            std::string(R"({"type":"run","schema_version":"1.1","history_id":")") + kId +
                R"(","session":"s-20261213T203116Z-1","name":"s","project":"/p",)"
                R"("timestamp":"2026-12-13T20:31:16Z","harness":"codex","harness_id":"codex",)"
                R"("model":null,"prompt":"fix it","permission_mode":"default","status":"ok",)"
                R"("exit_code":null,"duration_ms":null,"finished_at":null,"text":null,)"
                R"("text_source":null,"usage":{"input_tokens":null,"output_tokens":null,)"
                R"("cache_read_tokens":null,"cache_write_tokens":null,"cost_usd":null},)"
                R"("session_id":null,"failure_kind":null})"
                "\n");

  // The version has to rise with the fields set below, or the reader would refuse the line:
  // observed_model needs 1.8 and server_overloaded needs 1.9.
  record.schema_version = "1.9";
  record.labels = {{"team", "a"}, {"env", "ci"}};
  record.variant = "fast";
  record.harness_id = "codex:fast";
  record.observed_model = "gpt";
  record.status = TurnStatus::Cancelled;
  record.exit_code = -9;
  record.duration_ms = static_cast<unsigned __int128>(100);
  record.failure_kind = FailureKind::ServerOverloaded;
  record.error = "stopped";
  record.attempts = 3;
  const std::string text = serialize_history_line(record);
  // Labels come out sorted by key, whatever order they were set in.
  EXPECT_NE(text.find(R"("labels":{"env":"ci","team":"a"})"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(R"("error":"stopped","attempts":3})"
                             "\n"))
      << text;
  auto back = read(text.substr(0, text.size() - 1));
  ASSERT_TRUE(back) << back.error();
  // Comparing whole records catches a field that is written but not read back, or read into the
  // wrong place.
  EXPECT_EQ(std::get<HistoryRunRecord>(*back), record);
}

}  // namespace
}  // namespace bridlewick
