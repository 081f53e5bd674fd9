/*
 * Pins the JSON text that the event payload builders produce. Records are filled in, turned into
 * JSON values and mostly compared as compact text, so field order, explicit nulls and left-out
 * fields are all part of what is checked. Free text first goes through the bounding functions,
 * which shorten it and set a flag, and the value builders write that flag only when it is set. The
 * last test covers the timestamp helpers, including times before the epoch.
 */
#include "app/event/payloads.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include "base/json/json.hpp"

namespace tessaloom {
namespace {

using base::Json;
using base::to_compact_json;

TEST(TurnActivityPayload, SummarizesInputAndBoundsOutput) {
  const Json input = {{"a", "a b"}, {"n", 3}, {"c", "ls\n  -la"}};
  // The detail joins the string values of the input and skips the number 3. Runs of white space
  // collapse to one space, so "ls\n  -la" becomes "ls -la" and the whole reads "a b ls -la".
  auto record = bound_event_text("tool_call", "Bash", input, std::nullopt, std::nullopt, 4);
  EXPECT_EQ(to_compact_json(tool_output_to_value(record)),
            R"({"kind":"tool_call","name":"Bash","detail":"a b ls -la","index":4})");

  // 161 characters after collapsing: cut to 160 and flagged; exactly 160 is not flagged.
  auto long_input = bound_event_text("k", std::nullopt, Json(std::string(161, 'x')),
                                     std::string_view(""), "id-1", 0);
  // An absent name is written as null, while an absent output or tool call id is left out, as in
  // the record above. An output that is present but empty is still written.
  EXPECT_EQ(to_compact_json(tool_output_to_value(long_input)),
            "{\"kind\":\"k\",\"name\":null,\"detail\":\"" + std::string(160, 'x') +
                "\",\"truncated\":true,\"output\":\"\",\"tool_call_id\":\"id-1\",\"index\":0}");
  EXPECT_FALSE(bound_event_text("k", {}, Json(std::string(160, 'x')), {}, {}, 0).truncated);

  // Detail is taken from a bare string or from strings inside an object. A number, an array (even
  // one holding a string) and null give an empty detail, not an error.
  for (const Json& odd : {Json(3), Json::array({"a"}), Json(nullptr)}) {
    EXPECT_EQ(bound_event_text("k", {}, odd, {}, {}, 0).detail, "");
  }
  EXPECT_EQ(bound_event_text("k", {}, std::nullopt, {}, {}, 0).detail, "");

  // 904 + 4096 = 5000 bytes. Output keeps its last 4096 bytes, unlike detail, which keeps its
  // start.
  const std::string output = std::string(904, 'h') + std::string(4096, 't');
  auto bounded = bound_event_text("k", {}, {}, output, {}, 0);
  EXPECT_EQ(bounded.output, std::string(4096, 't'));
  EXPECT_TRUE(bounded.output_truncated);
  // Exactly 4096 bytes is within the bound, so the flag stays false and its key is not written at
  // all.
  auto exact = bound_event_text("k", {}, {}, std::string(4096, 'e'), {}, 0);
  EXPECT_FALSE(tool_output_to_value(exact).contains("output_truncated"));
}

TEST(TurnStartedPayload, HeadThenTailBoundAndOrigin) {
  // 4097 bytes whose byte 4096 is the second byte of a two-byte character.
  const auto cut = bound_published_text(std::string(4095, 'a') + "\xC3\xA9");
  // The limit of 4096 would split the two-byte character, so the cut moves back to 4095 and the
  // text stays valid UTF-8.
  EXPECT_EQ(cut.text, std::string(4095, 'a'));
  EXPECT_TRUE(cut.truncated);

  TurnStart start{
      2, "assistant", "do it", false, "2026-01-01T00:00:00.000Z", InstructionOrigin::Supervisor};
  EXPECT_EQ(
      to_compact_json(instruction_to_value(start)),
      R"({"turn":2,"role":"assistant","instruction":"do it","started_at":"2026-01-01T00:00:00.000Z","origin":"supervisor"})");
  start.instruction_truncated = true;
  // Clearing the origin removes its key instead of writing null.
  start.origin.reset();
  EXPECT_EQ(
      to_compact_json(instruction_to_value(start)),
      R"({"turn":2,"role":"assistant","instruction":"do it","instruction_truncated":true,"started_at":"2026-01-01T00:00:00.000Z"})");
}

TEST(TurnCompletedPayload, WritesOnlyKnownUsage) {
  TurnUsage usage{1, "assistant", {}, "s", "f"};
  EXPECT_EQ(to_compact_json(turn_usage_to_value(usage)),
            R"({"turn":1,"role":"assistant","usage":{},"started_at":"s","finished_at":"f"})");
  usage.usage.output_tokens = 9;
  EXPECT_EQ(turn_usage_to_value(usage)["usage"], Json({{"output_tokens", 9}}));
  // The output count was set first, yet input_tokens is written first: the builder fixes the
  // order, not the caller.
  usage.usage.input_tokens = 1;
  // JSON has no NaN, so the cost becomes null. That differs from a cost that was never set, whose
  // key is missing.
  usage.usage.cost_usd = std::nan("");
  EXPECT_EQ(to_compact_json(turn_usage_to_value(usage)["usage"]),
            R"({"input_tokens":1,"output_tokens":9,"cost_usd":null})");
  usage.usage.cost_usd = 0.25;
  EXPECT_EQ(turn_usage_to_value(usage)["usage"]["cost_usd"], 0.25);
}

TEST(MemberDiedPayload, CandidatesOnlyWhenNamed) {
  FailureDisposition died{
      LivenessRule::ProviderFailure, FailureCause::FallbackChainExhausted, "all failed", false, {}};
  EXPECT_EQ(
      to_compact_json(failure_disposition_to_value(died)),
      R"({"rule":"provider-failure","cause":"fallback_chain_exhausted","detail":"all failed"})");
  died.truncated = true;
  // Each candidate carries its own truncated flag, separate from the one on the record. A missing
  // failure kind is written as null.
  died.candidates = {{"claude", "rate_limit", "429", false},
                     {"codex:fast", std::nullopt, "x", true}};
  EXPECT_EQ(
      to_compact_json(failure_disposition_to_value(died)),
      R"({"rule":"provider-failure","cause":"fallback_chain_exhausted","detail":"all failed","truncated":true,"candidates":[{"identity":"claude","failure_kind":"rate_limit","detail":"429"},{"identity":"codex:fast","failure_kind":null,"detail":"x","truncated":true}]})");
  EXPECT_EQ(failure_cause_word(FailureCause::Unclassified), "unclassified");
  EXPECT_EQ(liveness_rule_word(LivenessRule::Heartbeat), "heartbeat");
}

TEST(OtherBuilders, FallbackStepsAndMemberStarted) {
  EXPECT_EQ(to_compact_json(harness_identity_to_value({std::nullopt, "claude", "auth", {}})),
            R"({"identity":"claude","reason":"auth"})");
  // Role and turn are written only when present, and turn comes last in the JSON although it is
  // the first member of the record.
  EXPECT_EQ(to_compact_json(harness_identity_to_value({3, "codex", "quota", FallbackRole::Judge})),
            R"({"identity":"codex","reason":"quota","role":"judge","turn":3})");
  EXPECT_EQ(to_compact_json(member_started_to_value({"bridlewick", "/c.toml", "/w", std::nullopt})),
            R"({"runner":"library","engine":"bridlewick","config":"/c.toml","worktree":"/w"})");
  EXPECT_EQ(member_started_to_value({"vantorel", "c", "w", 30})["start_after"], 30);

  // The field helpers add to the caller's object, and the keys come out in the order of the calls.
  // A missing exit code and an infinite cost both become null.
  Json payload = Json::object();
  serialize_exit_code_field(payload, std::nullopt);
  serialize_cost_usd_field(payload, INFINITY);
  serialize_origin_field(payload, InstructionOrigin::Delivered);
  EXPECT_EQ(to_compact_json(payload), R"({"exit_code":null,"cost_usd":null,"origin":"delivered"})");
}

TEST(Timestamps, FormatAndEpochClamp) {
  // The last millisecond of a leap day; one more would be 2000-03-01T00:00:00.000Z.
  EXPECT_EQ(format_timestamp_at(951'868'799'999), "2000-02-29T23:59:59.999Z");
  EXPECT_EQ(format_timestamp_at(0), "1970-01-01T00:00:00.000Z");
  // Five seconds before the epoch is held at 0 rather than going negative.
  EXPECT_EQ(unix_time_ms(std::chrono::system_clock::time_point{} - std::chrono::seconds(5)), 0u);
  EXPECT_EQ(unix_time_ms(std::chrono::system_clock::time_point{} + std::chrono::milliseconds(42)),
            42u);
  // The current time cannot be pinned, so only the length is checked: ten characters of date, "T",
  // twelve of time and "Z".
  EXPECT_EQ(format_timestamp().size(), 24u);
}

}  // namespace
}  // namespace tessaloom
