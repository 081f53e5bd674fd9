// The usage payload readers and their shared text helpers, with the real codex samples.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json/json.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/testdata.hpp"
#include "driver/domain/adapters/usage/payload_text.hpp"
#include "driver/domain/adapters/usage/usage_payloads.hpp"

namespace bridlewick {
namespace {

using base::Json;
namespace av = availability;
namespace rc = reset_credits;

TEST(PayloadText, InstantsAndSanitising) {
  // Second 60 is read as 59 rather than rolled into the next minute: 23:59:60 becomes 23:59:59,
  // and taking off the +01:00 offset gives 22:59:59Z. The date stands because 2024 is a leap year;
  // the same day in 2023 is refused below.
  EXPECT_EQ(parse_rfc3339_instant("2024-02-29T23:59:60+01:00"), "2024-02-29T22:59:59Z");
  EXPECT_EQ(parse_rfc3339_instant("2023-02-29T00:00:00Z"), std::nullopt);
  // With no offset the text does not fix one instant, so it is refused instead of being taken as
  // UTC.
  EXPECT_EQ(parse_rfc3339_instant("2024-01-01T00:00:00"), std::nullopt);
  // Lower-case `t` and `z` are accepted, and the fraction is dropped, so results are whole
  // seconds.
  EXPECT_EQ(parse_rfc3339_instant("2024-01-01t00:00:00.123z"), "2024-01-01T00:00:00Z");
  EXPECT_EQ(parse_rfc3339_instant("2024-01-01T00:00:00+24:00"), std::nullopt);
  // A space may replace the `T` and the offset may lack its colon. A negative offset is added to
  // reach UTC: 00:30 plus 1:30 is 02:00.
  EXPECT_EQ(parse_rfc3339_instant("2024-01-01 00:30:00-0130"), "2024-01-01T02:00:00Z");
  EXPECT_EQ(parse_rfc3339_instant("2024-04-31T00:00:00Z"), std::nullopt);
  EXPECT_EQ(parse_rfc3339_instant("2024-01-01T00:00:00Zx"), std::nullopt);
  EXPECT_EQ(epoch_seconds_to_instant(Json(0), "f"), "1970-01-01T00:00:00Z");
  EXPECT_EQ(epoch_seconds_to_instant(Json(-1), "f"), "1969-12-31T23:59:59Z");
  // The second argument is the field name quoted in the error. The text starts at "carries a", so
  // a caller can put its own subject in front, as the codex credits error further down does.
  EXPECT_EQ(epoch_seconds_to_instant(Json(1.5), "f").error(),
            "carries a `f` that is a fractional number rather than epoch seconds");
  // 2^63 is one more than a signed 64-bit integer can hold. It must be refused by its size, since
  // a plain cast would turn it into a large negative time.
  EXPECT_EQ(epoch_seconds_to_instant(Json(std::uint64_t(1) << 63), "f").error(),
            "carries a `f` that is an out-of-range integer rather than epoch seconds");
  // This fits in 64 bits but lands around the year 14645, which the four-digit year of the output
  // format cannot show.
  EXPECT_EQ(epoch_seconds_to_instant(Json(std::int64_t(400000000000)), "f").error(),
            "carries a `f` that is outside the four-digit years rather than epoch seconds");
  // Tab, newline, DEL and U+0085 each become one space, while the no-break space U+00A0 is no
  // control character and stays. The literal is split after `\x7f` because the hex escape would
  // otherwise take in the `d` that follows.
  EXPECT_EQ(sanitize_control_chars("a\tb\nc\x7f"
                                   "d\u0085e\u00a0"),
            "a b c d e\u00a0");
  // The limit of 200 counts the kept text alone; the ellipsis comes on top, so the result is 201
  // characters long.
  EXPECT_EQ(shorten_message(std::string(201, 'x')), std::string(200, 'x') + "\u2026");
  EXPECT_EQ(shorten_message("  short \n"), "short");
}

TEST(UsagePayloads, ClaudeCode) {
  auto out = read_claude_code_usage(
      Json::parse(R"({"subscription_type":null,"rate_limits_available":false})"));
  // Comparing the whole outcome also pins the parts that stay unset: no plan, and no reader for
  // reset credits.
  EXPECT_EQ(out, (UsageProbeOutcome{av::Unavailable{UnavailableReason::ApiKeyAuth}, std::nullopt,
                                    rc::NoReader{}, AuthMode::ApiKey}));

  // `spend` and `extra_usage` carry a `utilization` but do not count as windows, and neither does
  // a limit of an unlisted kind. With nothing left, the answer is a failed probe, not an Available
  // with an empty list.
  out = read_claude_code_usage(Json::parse(
      R"({"subscription_type":"max","rate_limits_available":true,"rate_limits":{"spend":{"utilization":1},"extra_usage":{"utilization":2},"limits":[{"kind":"other"}]}})"));
  ASSERT_TRUE(std::holds_alternative<av::ProbeFailed>(out.availability));
  EXPECT_TRUE(std::get<av::ProbeFailed>(out.availability)
                  .message.starts_with("claude-code's `get_usage` payload changed shape: "
                                       "`rate_limits_available` is true but no window surface"));

  // Three keyed objects and the `weekly_scoped` limit make four windows. The `session` limit adds
  // none of its own: its `is_active` becomes `is_binding` on `five_hour`, which carries no such
  // field itself.
  out = read_claude_code_usage(
      Json::parse(R"({"subscription_type":"pro","rate_limits_available":true,"rate_limits":{
      "five_hour":{"utilization":12.5,"resets_at":"2026-01-01T10:00:00+02:00"},
      "seven_day_opus":{"utilization":3},
      "custom":{"utilization":1},
      "limits":[{"kind":"session","is_active":true},
                {"kind":"weekly_scoped","percent":40,"is_active":false,"scope":{"model":{"display_name":"Opus"}}}]}})"));
  ASSERT_TRUE(std::holds_alternative<av::Available>(out.availability));
  const auto& windows = std::get<av::Available>(out.availability).windows;
  ASSERT_EQ(windows.size(), 4u);
  EXPECT_EQ(windows[0].name, "five_hour");
  // The payload gives no length, so it is derived from the key: 5 × 3600 = 18000. The source field
  // records that this was inferred.
  EXPECT_EQ(windows[0].window_seconds, 18000u);
  EXPECT_EQ(windows[0].window_seconds_source, WindowSecondsSource::InferredFromId);
  EXPECT_EQ(windows[0].usage.used_percent, 12.5);
  EXPECT_EQ(windows[0].is_binding, true);
  EXPECT_EQ(windows[0].resets_at, "2026-01-01T08:00:00Z");
  // `seven_day_opus` gets the seven-day length despite its suffix: 7 × 86400 = 604800.
  EXPECT_EQ(windows[1].window_seconds, 604800u);
  EXPECT_EQ(windows[2].window_seconds_source, WindowSecondsSource::Unknown);
  // The model name is joined to the kind, so scoped limits of one kind stay apart by name; `scope`
  // holds the model name alone.
  EXPECT_EQ(windows[3].name, "weekly_scoped/Opus");
  EXPECT_EQ(windows[3].scope, "Opus");
  EXPECT_EQ(out.plan, "pro");
  EXPECT_EQ(out.auth_mode, AuthMode::Subscription);

  EXPECT_EQ(
      std::get<av::ProbeFailed>(read_claude_code_usage(Json::parse("[]")).availability).message,
      "claude-code's `get_usage` payload changed shape: the payload carries no `subscription_type` "
      "field");
  // A null snapshot gets a message of its own, apart from the "changed shape" failures above.
  auto refresh = read_claude_code_usage(Json::parse(
      R"({"subscription_type":"pro","rate_limits_available":true,"rate_limits":null})"));
  EXPECT_TRUE(std::get<av::ProbeFailed>(refresh.availability)
                  .message.starts_with("claude-code returned no rate-limit snapshot"));
}

TEST(UsagePayloads, CodexRealSample) {
  std::filesystem::path samples;
  TESSALOOM_TESTDATA(samples, ::base::testing::TestdataSuite::harness_output);
  std::string sample = ::base::testing::read_file_text(
      samples / "codex/docs/app-server-rate-limits-read-response.docs.json");
  auto out = read_codex_rate_limits(Json::parse(sample));
  ASSERT_TRUE(std::holds_alternative<av::Available>(out.availability));
  const auto& w = std::get<av::Available>(out.availability).windows;
  ASSERT_EQ(w.size(), 1u);
  // No limit id precedes the name here; windows read from `rateLimitsByLimitId` get one, as
  // `K/primary` in the next test.
  EXPECT_EQ(w[0].name, "primary");
  EXPECT_EQ(w[0].window_seconds, 900u);
  EXPECT_EQ(w[0].window_seconds_source, WindowSecondsSource::Reported);
  EXPECT_EQ(w[0].resets_at, "2024-11-07T02:40:00Z");
  // Absent credits are a state of their own, distinct from credits that are present but
  // unreadable.
  EXPECT_EQ(out.reset_credits, ResetCredits{rc::NotReported{}});
}

TEST(UsagePayloads, Codex) {
  auto out = read_codex_rate_limits(Json::parse(
      R"({"result":{"rateLimitsByLimitId":{"K":{"primary":{"usedPercent":3,"windowDurationMins":300},"planType":"plus"}},
      "rateLimitResetCredits":{"availableCount":2,"credits":[{"grantedAt":0,"id":"a","status":"available","resetType":"t","title":null}]}}})"));
  const auto& kw = std::get<av::Available>(out.availability).windows;
  EXPECT_EQ(kw.at(0).name, "K/primary");
  // Codex counts in minutes: 300 × 60 = 18000.
  EXPECT_EQ(kw.at(0).window_seconds, 18000u);
  EXPECT_EQ(out.plan, "plus");
  auto reported = std::get<rc::Reported>(out.reset_credits);
  EXPECT_EQ(reported.available_count, 2u);
  ASSERT_EQ(reported.credits.size(), 1u);
  // The plain `available` status is stored as no status at all.
  EXPECT_EQ(reported.credits[0].status, std::nullopt);
  // A `grantedAt` of 0 is a real instant, not a missing value.
  EXPECT_EQ(reported.credits[0].granted_at, "1970-01-01T00:00:00Z");

  // Unreadable credits do not fail the probe: availability is still judged by itself, here from an
  // empty `rateLimits`.
  auto bad = read_codex_rate_limits(
      Json::parse(R"({"result":{"rateLimits":{},"rateLimitResetCredits":{"availableCount":-1}}})"));
  EXPECT_EQ(bad.reset_credits,
            ResetCredits{rc::Unreadable{"`rateLimitResetCredits.availableCount` is a negative "
                                        "integer rather than a non-negative integer"}});
  EXPECT_EQ(bad.availability,
            UsageAvailability{av::Unavailable{UnavailableReason::NoWindowsReported}});
  // One bad entry makes all the credits unreadable, even though `availableCount` is valid. The
  // error names the entry by its index.
  auto entry = read_codex_rate_limits(Json::parse(
      R"({"result":{"rateLimits":{},"rateLimitResetCredits":{"availableCount":1,"credits":[{"grantedAt":1,"id":3}]}}})"));
  EXPECT_EQ(entry.reset_credits,
            ResetCredits{rc::Unreadable{"`rateLimitResetCredits.credits[0]` carries a `id` that is "
                                        "a number rather than a string"}});

  // The spaces around the message do not stop it from being recognised.
  EXPECT_EQ(
      read_codex_rate_limits(
          Json::parse(
              R"({"error":{"message":" codex account authentication required to read rate limits "}})"))
          .availability,
      UsageAvailability{av::Unavailable{UnavailableReason::NotLoggedIn}});
  EXPECT_EQ(
      read_codex_rate_limits(
          Json::parse(
              R"({"error":{"message":"chatgpt authentication required to read rate limits"}})"))
          .auth_mode,
      AuthMode::ApiKey);
  EXPECT_EQ(
      std::get<av::ProbeFailed>(read_codex_rate_limits(Json::parse("{}")).availability).message,
      "response carried neither a result object nor an error");
}

TEST(UsagePayloads, CopilotAndCursor) {
  auto out = read_copilot_quota(
      200,
      R"({"copilot_plan":"pro","token_based_billing":true,"quota_reset_date_utc":"2026-02-01T00:00:00Z",
      "quota_snapshots":{"chat":{"unlimited":true},"premium":{"percent_remaining":25,"entitlement":300,"credits_used":225,"remaining":75,"has_quota":true,"overage_permitted":false}}})");
  const auto& w = std::get<av::Available>(out.availability).windows;
  ASSERT_EQ(w.size(), 2u);
  EXPECT_TRUE(w[0].usage.unlimited);
  // The payload gives what remains, so usage is 100 − 25 = 75, which agrees with 225 of 300
  // credits used.
  EXPECT_EQ(w[1].usage.used_percent, 75.0);
  ASSERT_TRUE(w[1].usage.entitlement);
  EXPECT_EQ(w[1].usage.entitlement->unit, CreditUnit::AiCredits);
  // The reset date stands once at the top of the payload and is copied into the window.
  EXPECT_EQ(w[1].resets_at, "2026-02-01T00:00:00Z");
  EXPECT_EQ(out.plan, "pro");

  // 120 lies outside 0 to 100, so the field counts as unreadable although it is present.
  EXPECT_EQ(std::get<av::ProbeFailed>(
                read_copilot_quota(200, R"({"quota_snapshots":{"x":{"percent_remaining":120}}})")
                    .availability)
                .message,
            "the Copilot quota payload carries 1 snapshot(s) with no readable `unlimited` or "
            "`percent_remaining` field");
  // The status decides before the body is parsed, so an empty body does no harm here.
  EXPECT_EQ(read_copilot_quota(401, "").availability,
            UsageAvailability{av::Unavailable{UnavailableReason::NotLoggedIn}});
  EXPECT_EQ(std::get<av::ProbeFailed>(read_copilot_quota(500, "oops\n").availability).message,
            "GET /copilot_internal/user returned HTTP 500: oops");
  EXPECT_EQ(std::get<av::ProbeFailed>(read_copilot_quota(200, "[1]").availability).message,
            "GET /copilot_internal/user returned a body that is not a JSON object: [1]");

  // A tier of blanks counts as no login, and the auth mode stays unknown.
  EXPECT_EQ(read_cursor_about(Json::parse(R"({"subscriptionTier":"   "})")),
            (UsageProbeOutcome{av::Unavailable{UnavailableReason::NotLoggedIn}, std::nullopt,
                               rc::NoReader{}, AuthMode::Unknown}));
  // The tier proves a login and a plan, but it says nothing about remaining usage, so the result
  // is still Unavailable.
  EXPECT_EQ(read_cursor_about(Json::parse(R"({"subscriptionTier":"pro"})")),
            (UsageProbeOutcome{av::Unavailable{UnavailableReason::NoHeadroomReader}, "pro",
                               rc::NoReader{}, AuthMode::Subscription}));
  EXPECT_EQ(std::get<av::ProbeFailed>(
                read_cursor_about(Json::parse(R"({"subscriptionTier":5})")).availability)
                .message,
            "cursor's `about` output carries a `subscriptionTier` that is a number rather than a "
            "string or null");
}

}  // namespace
}  // namespace bridlewick
