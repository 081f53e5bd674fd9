// The `health` report: its members, their order and what is left out, and the verb on a host
// with no harness installed.
#include "app/verbs/health.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "base/json/json.hpp"
#include "base/json/json_writer.hpp"
#include "driver/io/adapters/usage_probes.hpp"

namespace tessaloom {
namespace {

namespace bw = bridlewick;
using base::Json;

// Compares an identity as one string, so a member that moves, appears or vanishes fails the test
// just as a wrong value does.
std::string compact(const bw::IdentityUsageReport& identity) {
  return base::to_compact_json(write_health_identity(identity));
}

// Unset optional members such as the variant and plan leave no key at all, whereas an unset
// auth_mode is still written, as "unknown".
TEST(HealthReport, IdentityMembersFollowTheirOrderAndOmissions) {
  bw::IdentityUsageReport bare;
  bare.harness = "opencode";
  bare.selector = bw::selector::Ambient{};
  // A known lack of quota gives the state "unavailable" with a plain string as reason; the
  // failures further down give "unknown" with an object.
  bare.availability = bw::availability::Unavailable{bw::UnavailableReason::NoPlanQuota};
  bare.reset_credits = bw::reset_credits::NoReader{};
  EXPECT_EQ(compact(bare),
            R"({"harness":"opencode","selector":{"kind":"ambient"},"auth_mode":"unknown",)"
            R"("availability":{"state":"unavailable","reason":"no_plan_quota"},)"
            R"("reset_credits":{"state":"unknown","reason":{"kind":"no_reader"}}})");

  bw::IdentityUsageReport full;
  full.harness = "codex";
  full.variant = "work";
  full.selector = bw::selector::EnvPath{"CODEX_HOME", "/h"};
  full.auth_mode = bw::AuthMode::Subscription;
  full.plan = "plus";
  bw::UsageWindow metered;
  metered.name = "primary";
  // JSON has no NaN, so the percentage is written as null and its key stays.
  metered.usage.used_percent = NAN;
  // 310 used of 300 leaves -10, and the negative remainder is written as it is, not clamped to
  // zero.
  metered.usage.entitlement =
      bw::WindowEntitlement{300, 310, -10, true, false, bw::CreditUnit::AiCredits};
  metered.window_seconds_source = bw::WindowSecondsSource::Reported;
  metered.window_seconds = 900;
  // An explicit false is written. The second window leaves this unset and has no such key.
  metered.is_binding = false;
  bw::UsageWindow unlimited;
  unlimited.name = "chat";
  unlimited.label = "Chat";
  // An unlimited window shows only its kind: no percentage and no counters.
  unlimited.usage.unlimited = true;
  unlimited.resets_at = "2026-01-01T00:00:00Z";
  unlimited.scope = "model";
  full.availability = bw::availability::Available{{metered, unlimited}};
  // The status is not set here, so the "available" in the expected text is the entry's default.
  bw::ResetCreditEntry credit;
  credit.id = "c1";
  credit.reset_type = "weekly";
  credit.granted_at = "2026-01-01T00:00:00Z";
  // The count is 2 with a single entry listed: it is written as reported, not derived from the
  // length of the list.
  full.reset_credits = bw::reset_credits::Reported{2, {credit}};
  EXPECT_EQ(
      compact(full),
      R"({"harness":"codex","variant":"work","selector":{"kind":"env_path","env":"CODEX_HOME","path":"/h"},)"
      R"("auth_mode":"subscription","plan":"plus","availability":{"state":"available","windows":[)"
      R"({"id":"primary","usage":{"kind":"metered","used_percent":null,"counters":{"entitlement":300,"used":310,)"
      R"("remaining":-10,"has_quota":true,"overage_permitted":false,"unit":"ai_credits"}},)"
      R"("window_seconds_source":"reported","window_seconds":900,"is_binding":false},)"
      R"({"id":"chat","label":"Chat","usage":{"kind":"unlimited"},"window_seconds_source":"unknown",)"
      R"("resets_at":"2026-01-01T00:00:00Z","scope":"model"}]},)"
      R"("reset_credits":{"state":"reported","available_count":2,"credits":[)"
      R"({"id":"c1","status":"available","reset_type":"weekly","granted_at":"2026-01-01T00:00:00Z"}]}})");

  bw::IdentityUsageReport failed = bare;
  failed.harness = "copilot";
  // The output names the environment variable and carries no value for it.
  failed.selector = bw::selector::EnvSecret{"GH_TOKEN"};
  failed.availability = bw::availability::ProbeFailed{"no answer"};
  failed.reset_credits = bw::reset_credits::Unreadable{"bad"};
  EXPECT_EQ(
      compact(failed),
      R"({"harness":"copilot","selector":{"kind":"env_secret","env":"GH_TOKEN"},"auth_mode":"unknown",)"
      R"("availability":{"state":"unknown","reason":{"kind":"probe_failed","message":"no answer"}},)"
      R"("reset_credits":{"state":"unknown","reason":{"kind":"unreadable","message":"bad"}}})");
  // Only the part that changed is searched for. A missing binary is named under "bin" where a
  // failed probe has a "message".
  failed.availability = bw::availability::BinaryMissing{"claude"};
  EXPECT_NE(compact(failed).find(
                R"({"state":"unknown","reason":{"kind":"binary_missing","bin":"claude"}})"),
            std::string::npos);
}

TEST(HealthReport, TopLevelIsPrettyWithAnEmptyListInline) {
  // Unlike the compact identities, the whole report is indented by two spaces. The empty list
  // stays on its line as [], and no newline follows the last brace.
  bw::ProbeResult result;
  result.observed_at = "2026-12-14T20:00:00Z";
  EXPECT_EQ(render_health_report(result),
            "{\n  \"schema_version\": \"0.1\",\n  \"observed_at\": \"2026-12-14T20:00:00Z\",\n"
            "  \"identities\": []\n}");
}

}  // namespace
}  // namespace tessaloom
