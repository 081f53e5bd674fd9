// copilot's notices in the forms the real tool sends them under ACP, and the agent's words that
// only look like them.
#include "driver/domain/control/acp_notice.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace bridlewick {
namespace {

// A label such as `Error: ` or a bracketed status is not enough to make a notice: the wording and
// the shape of the whole chunk count. Indented lines of advice may follow a refusal, but an
// unindented line after it turns the chunk back into the agent's answer. Taking such an answer for
// a notice would report a failure that never happened.
TEST(AcpNotice, OnlyTheToolsOwnFormsAreNotices) {
  using Kind = AcpNotice::Kind;
  const struct {
    const char* name;
    std::string chunk;
    // Empty means the chunk is the agent's own text, and then `status` and `cause` are not looked
    // at.
    std::optional<Kind> kind;
    // Digits elsewhere must not leak in. The row with `Request-ID req_401` and 4.29 seconds yields
    // 500, taken from after `Last error:`, and the address with port 40429 yields the 404 in
    // brackets.
    std::optional<int> status;
    // Not settled by the status alone: of two 429 rows, the one that speaks of a rate limit gives
    // RateLimit and the one that speaks of a monthly quota gives Quota. A failure may also have no
    // cause, as with the 500 and 404 rows.
    std::optional<FailureKind> cause;
  } rows[] = {
      // As copilot 1.0.102 sent them, against a backend answering 401, 429, 500 and 529.
      {"a retry", "Info: Request failed due to a transient API error. Retrying...", Kind::Retry,
       std::nullopt, std::nullopt},
      {"a compaction",
       "Info: The conversation exceeded the model's context limit. Compacting history and "
       "retrying...",
       Kind::Retry, std::nullopt, std::nullopt},
      {"a refused key",
       "Error: Authentication failed with provider at http://127.0.0.1:45863 (HTTP 401).\n  "
       "Check your COPILOT_PROVIDER_API_KEY, COPILOT_PROVIDER_API_KEY_COMMAND, or "
       "COPILOT_PROVIDER_BEARER_TOKEN.",
       Kind::Failure, 401, FailureKind::Auth},
      {"a rate limit",
       "Error: Failed to get response from the AI model; retried 5 times (total retry wait time: "
       "5.57 seconds) (Request-ID req_mock) Last error: 429 This request would exceed your "
       "account's rate limit. Please try again later.",
       Kind::Failure, 429, FailureKind::RateLimit},
      {"a server error, its figures holding 401 and 429",
       "Error: Failed to get response from the AI model; retried 5 times (total retry wait time: "
       "4.29 seconds) (Request-ID req_401) Last error: 500 Internal server error",
       Kind::Failure, 500, std::nullopt},
      {"an overloaded service",
       "Error: Failed to get response from the AI model; retried 5 times (total retry wait time: "
       "15.16 seconds) (Request-ID req_mock) Last error: 529 Overloaded",
       Kind::Failure, 529, FailureKind::ServerOverloaded},
      {"a spent quota",
       "Error: Failed to get response from the AI model; retried 5 times (total retry wait time: "
       "1.2 seconds) (Request-ID r) Last error: 429 You have exceeded your monthly quota",
       Kind::Failure, 429, FailureKind::Quota},
      {"a refusal with two lines of advice",
       "Error: Authentication failed with provider at http://127.0.0.1:45863 (HTTP 401).\n  "
       "Check your COPILOT_PROVIDER_API_KEY.\n  Or set COPILOT_PROVIDER_BEARER_TOKEN.",
       Kind::Failure, 401, FailureKind::Auth},
      {"a refusal at an address whose port holds 429",
       "Error: Request refused by provider at http://127.0.0.1:40429 (HTTP 404).", Kind::Failure,
       404, std::nullopt},
      // The agent's own words.
      {"an answer that opens with a status",
       "Error: 401 Unauthorized is what the endpoint "
       "returns when the key is wrong.",
       std::nullopt, std::nullopt, std::nullopt},
      {"an answer that opens with Info", "Info: the build passed.", std::nullopt, std::nullopt,
       std::nullopt},
      {"a retry notice quoted inside an answer",
       "The tool said: Info: Request failed due to a transient API error. Retrying...",
       std::nullopt, std::nullopt, std::nullopt},
      {"a status in brackets on a later line",
       "Error: nothing to worry about.\nThe log said (HTTP 401) once.", std::nullopt, std::nullopt,
       std::nullopt},
      {"an answer that opens with a refusal's line and goes on",
       "Error: the endpoint answered 401 Unauthorized (HTTP 401).\n\nThat is why your deploy "
       "fails: put the token in GITHUB_TOKEN and run it again.",
       std::nullopt, std::nullopt, std::nullopt},
      {"an answer that opens with a refusal's line and goes on in the next line",
       "Error: the endpoint answered 401 Unauthorized (HTTP 401).\nSo the key is wrong.",
       std::nullopt, std::nullopt, std::nullopt},
      {"an answer whose indented lines are followed by its own words",
       "Error: the endpoint answered 401 (HTTP 401).\n  Check the key.\nThen deploy again.",
       std::nullopt, std::nullopt, std::nullopt},
      {"the first words of a notice, cut", "Error: Failed to get response from the AI model",
       std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    // Adds the row's name to the output of a failing check, since the checks below do not print
    // the chunk.
    SCOPED_TRACE(row.name);
    const std::optional<AcpNotice> notice = read_acp_notice(row.chunk);
    // Fatal, and it makes both sides agree: past it, a notice that is present has an expected
    // kind, so opening `row.kind` below is sound.
    ASSERT_EQ(notice.has_value(), row.kind.has_value());
    // Reached with no notice only when none was expected, so the row has already passed.
    if (!notice) continue;
    EXPECT_EQ(notice->kind, *row.kind);
    EXPECT_EQ(notice->http_status, row.status);
    EXPECT_EQ(acp_notice_failure_kind(*notice), row.cause);
    // The words after the notice's label, whole.
    EXPECT_EQ(notice->sentence, row.chunk.substr(row.chunk.find(": ") + 2));
  }
}

}  // namespace
}  // namespace bridlewick
