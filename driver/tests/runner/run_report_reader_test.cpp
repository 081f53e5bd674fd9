// Reading a printed report back into the driver's records: what is skipped, what is refused
// and in which words, and that the writer's own report reads back unchanged.
#include "driver/domain/runner/run_report_json.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "base/json/json.hpp"

namespace bridlewick {
namespace {

using base::Json;

// A report of one result per harness, each answering "answer".
RunReport sample_report(const std::vector<std::string>& harness_ids) {
  // The id fills harness, harness_id, bin and command alike, so results made for two ids differ in
  // nothing but identity. With {"claude-code", "codex"} the codex result is results[1], the one
  // the round trip below fills in.
  RunReport report;
  report.bridlewick_version = "0.26.0";
  report.prompt = "p";
  for (const auto& id : harness_ids) {
    RunResult result;
    result.harness = id;
    result.harness_id = id;
    result.bin = id;
    result.text = "answer";
    result.command = {id};
    report.results.push_back(std::move(result));
  }
  return report;
}

// The nine required keys of a report and the ten of a result.
Json minimal_report() {
  // The literal carries no optional key, so a case that adds or removes one key tests that key
  // alone. The results list is empty because the tests append their own.
  return Json::parse(R"({"schema_version":"0.11","bridlewick_version":"1","prompt":"p",
      "fork":false,"permission_mode":"default","bypass_permissions":false,"dry_run":false,
      "config_files":[],"results":[]})");
}
// Usage is an empty object here and must be accepted as it stands, since a report holding this
// result is expected to read.
Json minimal_result() {
  return Json::parse(R"({"harness":"codex","harness_id":"codex","bin":"codex","available":true,
      "status":"ok","command":[],"output_format":"json","usage":{},"stdout":"","stderr":""})");
}

// Folds both outcomes into one string, so a case that expected a refusal but was read shows the
// word read in the failure and never asks a successful read for its error.
std::string report_read_error(const Json& report) {
  auto read = read_run_report(report);
  return read ? "read" : read.error();
}

// The report goes through the writer, the JSON parser and the reader, and is then compared member
// by member. Only results[1] gets optional members; results[0] stays sparse, so both kinds of
// result must pass in one report.
TEST(ReportReader, TheDriversOwnReportReadsBackUnchanged) {
  RunReport report = sample_report({"claude-code", "codex"});
  // The last member is left empty, so an absent optional has to survive the trip next to three
  // filled ones.
  report.session = SessionReport{"s", "continue", "tok", std::nullopt};
  report.fallback =
      FallbackReport{"codex", {{"claude-code", FallThroughReason::RateLimit, "slow"}}, false};
  report.batch = BatchReport{BatchStrategy::MinTokens, 2, true};
  // The list mixes a served interrupt with a text, a served one without, and a refused one. The
  // comparison fails if the reader picks the wrong alternative or changes their order.
  report.control = ControlReport{"/run/s/sock",
                                 ControlMechanism::CodexAppServer,
                                 {ControlServed{"2026-07-29T12:00:00Z", true, "Do this instead."},
                                  ControlServed{"2026-07-29T12:00:00Z", false},
                                  ControlRefused{"2026-07-29T12:00:01Z", "no_active_turn"}}};
  report.history_file = "/h/file.jsonl";
  report.config_files = {"/a.toml"};
  auto& result = report.results[1];
  result.failure_kind = FailureKind::RateLimit;
  result.work = WorkDone::None;
  // A negative code has to come back with its sign, so it cannot pass through an unsigned number
  // on the way.
  result.exit_code = -1;
  result.duration_ms = 12;
  // Set and empty members alternate: start set, finish empty, model 5 ms, tool empty, first token
  // 1 ms. A value slipped into its neighbour would break the equality. The start needs its .000,
  // because measured telemetry without milliseconds is refused.
  result.telemetry = ProviderMeasured{"2026-01-01T00:00:00.000Z", std::nullopt, 5, std::nullopt, 1};
  // The sole event sits at position 0 but has index 3, so the index must be carried as written and
  // not counted anew from the position.
  result.events = std::vector<ActionEvent>{{.kind = "tool_call", .index = 3}};
  result.usage.input_tokens = 0;
  result.attempts = 3;
  result.session_usage = Usage{.input_tokens = 400, .output_tokens = 40};
  result.structured = Json::array({1, "x"});

  auto read = read_run_report(Json::parse(run_report_to_json(report)));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->session, report.session);
  EXPECT_EQ(read->fallback, report.fallback);
  EXPECT_EQ(read->batch, report.batch);
  EXPECT_EQ(read->control, report.control);
  EXPECT_EQ(read->history_file, report.history_file);
  EXPECT_EQ(read->config_files, report.config_files);
  // The size is asserted first because indexing results[1] of a shorter list would be undefined.
  ASSERT_EQ(read->results.size(), 2u);
  const auto& back = read->results[1];
  EXPECT_EQ(back.failure_kind, result.failure_kind);
  EXPECT_EQ(back.work, result.work);
  EXPECT_EQ(back.exit_code, -1);
  EXPECT_EQ(back.duration_ms, result.duration_ms);
  EXPECT_EQ(back.telemetry, result.telemetry);
  EXPECT_EQ(back.events, result.events);
  EXPECT_EQ(back.usage, result.usage);
  EXPECT_EQ(back.attempts, 3u);
  EXPECT_EQ(back.session_usage, result.session_usage);
  EXPECT_EQ(back.structured, result.structured);
  EXPECT_EQ(back.text, "answer");
}

TEST(ReportReader, UnknownKeysAndNullOptionalsAreNone) {
  Json report = minimal_report();
  // The unknown value is itself nested and holds a null, so skipping must cover the whole value
  // whatever is inside it.
  report["zzz"] = Json::array({1, {{"a", nullptr}}});
  report["session"] = nullptr;
  report["models"] = nullptr;
  Json result = minimal_result();
  result["extra"] = Json::object();
  result["failure_kind"] = nullptr;
  // Inside a result the prompt may be null, whereas the report's own prompt is a required key.
  result["prompt"] = nullptr;
  report["results"].push_back(result);
  auto read = read_run_report(report);
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->session);
  EXPECT_FALSE(read->results[0].failure_kind);
  EXPECT_FALSE(read->results[0].events);  // absent, not an empty list
  // A report of a driver that did not count attempts or keep session totals.
  EXPECT_EQ(read->results[0].attempts, 0u);
  EXPECT_FALSE(read->results[0].session_usage);
}

TEST(ReportReader, RefusalsNameTheKeyAndTheExpectedType) {
  // The change is applied to a fresh minimal report, and the error is the full text of the
  // refusal, compared for equality.
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    std::string error;
  };
  // Makes a change that appends one minimal result with a single key set or removed. Key and value
  // are captured by copy, because the returned function runs long after this call has ended.
  auto result_with = [](const char* key, Json value) {
    return [key, value](Json& report) {
      Json result = minimal_result();
      // A discarded value is the mark for removing the key. Null could not play that part, as it
      // is a value a key can really hold: result_with("stdout", gone) erases stdout, while a null
      // would be stored.
      if (value.is_discarded()) {
        result.erase(key);
      } else {
        result[key] = value;
      }
      report["results"].push_back(result);
    };
  };
  const Json gone = Json::value_t::discarded;
  // The numbers sit just past their limits. 4294967296 is 2^32, one above the largest u32, and
  // 2147483648 is 2^31, one above the largest i32. 18446744073709551616 is 2^64, which the JSON
  // parser can hold only as a floating point number, so that refusal speaks of a wrong type and
  // not of a wrong value.
  const Case cases[] = {
      {"no results", [](Json& r) { r.erase("results"); }, "missing field `results`"},
      {"first missing key wins",
       [](Json& r) {
         // Results is erased first, yet the refusal names schema_version: the order in which the
         // reader looks for its keys decides, not the order of removal.
         r.erase("results");
         r.erase("schema_version");
       },
       "missing field `schema_version`"},
      {"results null", [](Json& r) { r["results"] = nullptr; },
       "invalid type: null, expected a sequence"},
      {"result a string", [](Json& r) { r["results"].push_back("x"); },
       "invalid type: string \"x\", expected struct RunResult"},
      {"mode null", [](Json& r) { r["permission_mode"] = nullptr; },
       "invalid type: null, expected string or map"},
      {"fork a string", [](Json& r) { r["fork"] = "true"; },
       "invalid type: string \"true\", expected a boolean"},
      {"retries too large", [](Json& r) { r["schema_max_retries"] = 4294967296ULL; },
       "invalid value: integer `4294967296`, expected u32"},
      {"no stdout", result_with("stdout", gone), "missing field `stdout`"},
      {"exit code past i32", result_with("exit_code", 2147483648LL),
       "invalid value: integer `2147483648`, expected i32"},
      {"kebab failure kind", result_with("failure_kind", "rate-limit"),
       "unknown variant `rate-limit`, expected one of `auth`, `rate_limit`, `model_not_found`, "
       "`quota`, `session_not_found`, `tool_deferred`, `untrusted_directory`, "
       "`input_too_large`, `model_mismatch`, `server_overloaded`"},
      {"negative duration", result_with("duration_ms", -1),
       "invalid value: integer `-1`, expected u128"},
      {"duration past 64 bits", result_with("duration_ms", Json::parse("18446744073709551616")),
       "invalid type: floating point `1.8446744073709552e19`, expected u128"},
      {"event without index", result_with("events", Json::parse(R"([{"kind":"x"}])")),
       "missing field `index`"},
      {"event index negative", result_with("events", Json::parse(R"([{"kind":"x","index":-1}])")),
       "invalid value: integer `-1`, expected usize"},
      {"event index null", result_with("events", Json::parse(R"([{"kind":"x","index":null}])")),
       "invalid type: null, expected usize"},
      {"event index with a fraction",
       result_with("events", Json::parse(R"([{"kind":"x","index":1.5}])")),
       "invalid type: floating point `1.5`, expected usize"},
      {"event duration negative",
       result_with("events", Json::parse(R"([{"kind":"x","index":0,"duration_ms":-1}])")),
       "invalid value: integer `-1`, expected u128"},
      {"event duration past 64 bits", result_with("events", Json::parse(R"([{"kind":"x","index":0,
           "duration_ms":18446744073709551616}])")),
       "invalid type: floating point `1.8446744073709552e19`, expected u128"},
      {"event given as an array",
       result_with("events", Json::parse(R"([["tool_call",null,null,null,0,null,null,null,null,
           null,null]])")),
       "invalid type: sequence, expected struct ActionEvent"},
      {"telemetry without source", result_with("telemetry", Json::object()),
       "execution telemetry is missing string field `source`"},
      {"telemetry of another source", result_with("telemetry", {{"source", "Stdout_observed"}}),
       "unknown execution telemetry source `Stdout_observed`"},
      {"millisecond instant without milliseconds",
       result_with("telemetry", Json::parse(R"({"source":"provider_measured",
           "started_at":"2026-01-01T00:00:00Z","finished_at":null,"model_ms":null,
           "tool_ms":null,"time_to_first_token_ms":null})")),
       "must be an RFC 3339 UTC instant with milliseconds, e.g. 2026-01-01T00:00:00.000Z"},
      {"measured telemetry missing a nullable key",
       result_with("telemetry", Json::parse(R"({"source":"provider_measured",
           "started_at":"2026-01-01T00:00:00.000Z","model_ms":null,"tool_ms":null,
           "time_to_first_token_ms":null})")),
       "missing field `finished_at`"},
      {"relative socket",
       [](Json& r) {
         // The mechanism and the empty list are valid, which leaves the missing leading slash as
         // the only cause.
         r["control"] = {
             {"socket", "run/s"}, {"mechanism", "acp-cancel"}, {"interrupts", Json::array()}};
       },
       "`run/s` is not an absolute path"},
      {"interrupt with an offset",
       [](Json& r) {
         // An instant with a real offset is refused and not converted to UTC. An offset of +00:00
         // is accepted, as the normalization test shows.
         r["control"] = Json::parse(R"({"socket":"/s","mechanism":"acp-cancel","interrupts":
             [{"outcome":"served","verb":"interrupt","at":"2026-07-29T12:00:00+02:00"}]})");
       },
       "must be an RFC 3339 UTC instant (`2026-07-29T12:00:00Z`), got "
       "`2026-07-29T12:00:00+02:00`"},
      {"interrupt without outcome",
       [](Json& r) {
         // The event also lacks its instant, but the outcome is named, since it decides which kind
         // of event the rest is read as.
         r["control"] = Json::parse(
             R"({"socket":"/s","mechanism":"acp-cancel","interrupts":[{"verb":"interrupt"}]})");
       },
       "missing field `outcome`"},
      {"interrupt a string",
       [](Json& r) {
         r["control"] =
             Json::parse(R"({"socket":"/s","mechanism":"acp-cancel","interrupts":["x"]})");
       },
       "invalid type: string \"x\", expected internally tagged enum ControlEvent"},
      {"fall-through snake case",
       [](Json& r) {
         // The same cause has two spellings: rate_limit as a result's failure kind and rate-limit
         // as a fall-through reason. Each place refuses the other's spelling.
         r["fallback"] =
             Json::parse(R"({"fell_through":[{"harness":"codex","reason":"rate_limit"}]})");
       },
       "unknown variant `rate_limit`, expected one of `not-installed`, `spawn-error`, `auth`, "
       "`quota`, `session-not-found`, `untrusted-directory`, `input-too-large`, "
       "`model-mismatch`, `model-not-found`, `rate-limit`, `server-overloaded`"},
      {"batch strategy with underscore",
       [](Json& r) {
         r["batch"] = {{"strategy", "min_tokens"}, {"prompt_count", 1}, {"forked", false}};
       },
       "unknown variant `min_tokens`, expected `speed` or `min-tokens`"},
  };
  // Every case starts from its own minimal report, so changes cannot add up. EXPECT lets the
  // remaining cases run after a mismatch.
  for (const Case& c : cases) {
    Json report = minimal_report();
    c.change(report);
    EXPECT_EQ(report_read_error(report), c.error) << c.what;
  }
}

TEST(ReportReader, ControlEventsAndTelemetryAreNormalized) {
  Json report = minimal_report();
  // The first event has a lower-case t and z, which become capitals, and a redirected key that a
  // refused event does not keep. The second gives its verb as a map and has no redirected key,
  // which reads as false. Its 12:00:60.5+00:00 becomes 12:00:59Z: the leap second is held at 59,
  // the fraction dropped and the zero offset written as Z.
  report["control"] = Json::parse(R"({"socket":"/s","mechanism":"crush-http","interrupts":[
      {"verb":"interrupt","outcome":"refused","at":"2026-07-29t12:00:00z","reason":"unsupported",
       "redirected":true},
      {"outcome":"served","verb":{"interrupt":null},"at":"2026-07-29T12:00:60.5+00:00"}]})");
  Json result = minimal_result();
  // A space in place of the T, six digits of fraction and a lower-case z are all accepted, and the
  // instant is cut to whole seconds: 12:00:00.123456z reads as 12:00:00Z.
  result["telemetry"] =
      Json::parse(R"({"source":"partial_invocation","started_at":"2026-07-29 12:00:00.123456z"})");
  report["results"].push_back(result);
  auto read = read_run_report(report);
  ASSERT_TRUE(read) << read.error();
  const auto& interrupts = read->control->interrupts;
  ASSERT_EQ(interrupts.size(), 2u);
  // The expected value is wrapped as a ControlEvent so that the comparison covers which
  // alternative is held as well as its members.
  EXPECT_EQ(interrupts[0], ControlEvent(ControlRefused{"2026-07-29T12:00:00Z", "unsupported"}));
  EXPECT_EQ(interrupts[1], ControlEvent(ControlServed{"2026-07-29T12:00:59Z", false}));
  EXPECT_EQ(read->results[0].telemetry,
            ExecutionTelemetry(PartialInvocation{"2026-07-29T12:00:00Z"}));
}

}  // namespace
}  // namespace bridlewick
