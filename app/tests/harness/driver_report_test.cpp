/*
 * Checks the JSON text that write_driver_report_json produces for a RunReport. Each test fills in
 * a report, joins the written pieces into one string, and then either parses it back to look at
 * members or compares the raw text. Key order counts as part of the format, so it is compared
 * along with the values. The last test covers reports that JSON cannot carry, where the whole
 * output is the word null.
 */
#include "app/harness/driver_report.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "driver/domain/runner/run_report.hpp"
#include "driver/domain/runner/run_report_json.hpp"

namespace tessaloom {
namespace {

using namespace bridlewick;

// The pieces the writer hands out, joined.
std::string driver_report_json(const RunReport& report) {
  std::string out;
  write_driver_report_json(report, [&out](std::string_view piece) { out.append(piece); });
  return out;
}

// The report text read back, for looking at its members; every text written must read back.
base::Json driver_report_value(const RunReport& report) {
  auto value = base::parse_json(driver_report_json(report));
  EXPECT_TRUE(value.has_value());
  // EXPECT_TRUE does not end the test, so a failed parse still needs a value to return here.
  return value ? std::move(*value) : base::Json();
}

std::vector<std::string> keys_of(const base::Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST(DriverReportValue, WritesEveryKeyInTheDriversOrderWithAbsentSectionsAsNull) {
  RunReport report;
  report.bridlewick_version = "0.26.0";
  report.prompt = "p";
  const base::Json value = driver_report_value(report);
  // The expected keys come from the driver's own serializer, so the two writers are held together
  // without a list kept here.
  const auto drivers = base::parse_json(run_report_to_json(report));
  ASSERT_TRUE(drivers && !drivers->empty());
  EXPECT_EQ(keys_of(value), keys_of(*drivers));
  for (const char* key : {"fallback", "batch", "session", "control"})
    EXPECT_TRUE(value[key].is_null());
  EXPECT_EQ(value["config_files"], base::Json::array());
  EXPECT_EQ(value["permission_mode"], "default");
}

TEST(DriverReportValue, NestedSectionsKeepTheirShapes) {
  RunReport report;
  FallbackReport fallback;
  fallback.ran = "codex";
  // One entry has a detail and one has none: the missing one must be written as null, not dropped.
  fallback.fell_through = {{"claude-code", FallThroughReason::Auth, "no login"},
                           {"goose", FallThroughReason::RateLimit, std::nullopt}};
  report.fallback = fallback;
  ControlReport control;
  control.socket = "/s/control/x.sock";
  control.mechanism = ControlMechanism::CodexAppServer;
  control.interrupts = {ControlServed{"t1", false}, ControlServed{"t2", true},
                        ControlRefused{"t3", "no_active_turn"}};
  report.control = control;
  RunResult result;
  result.usage.input_tokens = 4;
  // JSON has no infinity, so this cost must read back as null while the rest of the report
  // survives.
  result.usage.cost_usd = std::numeric_limits<double>::infinity();
  ActionEvent plain;
  plain.kind = "tool_call";
  // The copy differs only in its timing source, which accounts for the 11 keys against 10 below:
  // the key is written only when set.
  ActionEvent timed = plain;
  timed.timing_source = TimingSource::StdoutObserved;
  result.events = std::vector<ActionEvent>{plain, timed};
  report.results = {result};

  const base::Json value = driver_report_value(report);
  EXPECT_EQ(
      value["fallback"].dump(),
      R"({"ran":"codex","fell_through":[{"harness":"claude-code","reason":"auth","detail":"no login"},)"
      R"({"harness":"goose","reason":"rate-limit","detail":null}],"stopped_without_work":false})");
  EXPECT_EQ(value["control"]["mechanism"], "codex-app-server");
  const auto& interrupts = value["control"]["interrupts"];
  // t1 was served with false, so it has no redirected key at all; t2 carries it as true.
  EXPECT_EQ(keys_of(interrupts[0]), (std::vector<std::string>{"outcome", "verb", "at"}));
  EXPECT_EQ(interrupts[1]["redirected"], true);
  EXPECT_EQ(keys_of(interrupts[2]).back(), "reason");
  const auto& r = value["results"][0];
  EXPECT_EQ(r.size(), 36u);  // with signal, left_running and left_ended
  EXPECT_EQ(r["usage"]["input_tokens"], 4);
  EXPECT_TRUE(r["usage"]["cost_usd"].is_null());
  EXPECT_EQ(r["events"][0].size(), 10u);
  EXPECT_EQ(r["events"][1].size(), 11u);
}

TEST(DriverReportValue, UnrepresentableReportsBecomeNull) {
  RunReport socket;
  // The byte 0xFF never occurs in valid UTF-8, and one such string turns the entire report into
  // null, not just its own field.
  socket.control = ControlReport{"/s/\xFF.sock", ControlMechanism::AcpCancel, {}};
  EXPECT_EQ(driver_report_json(socket), "null");

  RunReport duration;
  RunResult result;
  // The cast comes before the addition; in 64 bits the sum would wrap to 0 instead of reaching
  // 18446744073709551616, one past the largest std::uint64_t.
  result.duration_ms =
      static_cast<unsigned __int128>(std::numeric_limits<std::uint64_t>::max()) + 1;
  duration.results = {result};
  EXPECT_EQ(driver_report_json(duration), "null");
}

}  // namespace
}  // namespace tessaloom
