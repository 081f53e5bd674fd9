#include "judge/conversation/lost_turn_pacing.hpp"

#include <gtest/gtest.h>

namespace vantorel {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// The waits tools write into their failure texts, as recorded from the tools and their issue
// trackers, and texts that name no wait.
TEST(LostTurnPacing, TheWaitAToolsTextAsksFor) {
  struct Case {
    const char* text;
    std::optional<milliseconds> wait;
  };
  const std::vector<Case> cases = {
      {"HTTP 429 Too Many Requests\nRetry-After: 30\nContent-Type: application/json", seconds(30)},
      {"rate limited; retry after 30 seconds.", seconds(30)},
      {"Rate limit reached for gpt-4o. Please try again in 20s.", seconds(20)},
      {"Please try again in 1.5s.", milliseconds(1500)},
      {"Please try again in 250ms.", milliseconds(250)},
      {"Please try again in 1m30s.", seconds(90)},
      {"Too many requests, try again in 2 minutes", minutes(2)},
      {"try again in 1 hour and 5 minutes", minutes(65)},
      {"TRY AGAIN IN 3 MIN", minutes(3)},
      {"map[@type:type.googleapis.com/google.rpc.RetryInfo retryDelay:34s]]", seconds(34)},
      {R"({"error":{"details":[{"retryDelay": "56s"}]}})", seconds(56)},
      {"retry_after=12", seconds(12)},
      {"Retry-After: 30 when the window rolls over", seconds(30)},
      // Texts that name an instant, or no number at all, ask for no wait.
      {"You've hit your usage limit. Try again at Jan 1st, 2024 12:00 AM.", std::nullopt},
      {"Retry-After: Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"API Error: 529 Overloaded. This is a server-side issue, usually temporary — try again in "
       "a moment.",
       std::nullopt},
      {"This request would exceed your account's rate limit. Please try again later.",
       std::nullopt},
      {"maximum retry attempts reached for rate limit: 8", std::nullopt},
      {"Claude usage limit reached. Your limit will reset at 3pm (America/Bogota).", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(reported_wait(c.text), c.wait);
  }
}

// The n-th lost turn in a row waits the n-th pause when its cause passes with time, and no time
// when it does not; a wait the tool names counts when it is the longer, and one past the longest
// wait is refused with why.
TEST(LostTurnPacing, ThePauseBeforeTheSupervisorHearsOfALostTurn) {
  const LostTurnPacing pacing;
  struct Case {
    const char* name;
    std::uint32_t in_a_row;
    ProviderFailureKind kind;
    const char* text;
    std::expected<milliseconds, std::string> pause;
  };
  const std::vector<Case> cases = {
      {"first rate limit", 1, ProviderFailureKind::RateLimit, "busy", seconds(5)},
      {"second overload", 2, ProviderFailureKind::Overloaded, "busy", seconds(15)},
      {"third timeout", 3, ProviderFailureKind::Timeout, "late", seconds(45)},
      {"an unreadable turn", 1, ProviderFailureKind::Protocol, "garbled", milliseconds(0)},
      {"another failure", 2, ProviderFailureKind::Other, "broke", milliseconds(0)},
      {"a shorter wait the tool names", 2, ProviderFailureKind::RateLimit, "try again in 2s",
       seconds(15)},
      {"a longer wait the tool names", 1, ProviderFailureKind::RateLimit, "Retry-After: 120",
       seconds(120)},
      {"a wait named by another failure", 1, ProviderFailureKind::Other, "retry after 30 seconds",
       seconds(30)},
      {"the longest wait", 1, ProviderFailureKind::RateLimit, "try again in 15 minutes",
       minutes(15)},
      {"past the longest wait", 1, ProviderFailureKind::RateLimit,
       "try again in 4 days 6 hours 37 minutes.",
       std::unexpected("the tool asks to wait 4 d 6 h 37 min before the next try, longer than the "
                       "15 min a lost turn is waited out")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lost_turn_pause(pacing, c.in_a_row, c.kind, c.text), c.pause);
  }
  // The default pauses span more than a minute before the loop gives up on the worker.
  milliseconds waited{0};
  for (const milliseconds pause : pacing.pauses) waited += pause;
  EXPECT_GE(waited, minutes(1));
  EXPECT_EQ(pacing.most_in_a_row(), 4u);
}

TEST(LostTurnPacing, WhatHealsALostTurn) {
  for (const auto kind :
       {ProviderFailureKind::Auth, ProviderFailureKind::ModelNotFound, ProviderFailureKind::Quota,
        ProviderFailureKind::Spawn, ProviderFailureKind::Cancelled}) {
    EXPECT_FALSE(instruction_may_heal(kind)) << failure_kind_word(kind);
    EXPECT_FALSE(passes_with_time(kind)) << failure_kind_word(kind);
  }
  for (const auto kind : {ProviderFailureKind::Protocol, ProviderFailureKind::Other}) {
    EXPECT_TRUE(instruction_may_heal(kind)) << failure_kind_word(kind);
    EXPECT_FALSE(passes_with_time(kind)) << failure_kind_word(kind);
  }
  for (const auto kind : {ProviderFailureKind::RateLimit, ProviderFailureKind::Overloaded,
                          ProviderFailureKind::Timeout}) {
    EXPECT_TRUE(instruction_may_heal(kind)) << failure_kind_word(kind);
    EXPECT_TRUE(passes_with_time(kind)) << failure_kind_word(kind);
  }
}

TEST(LostTurnPacing, WaitsInWords) {
  EXPECT_EQ(wait_words(milliseconds(250)), "250 ms");
  EXPECT_EQ(wait_words(milliseconds(1500)), "2 s");
  EXPECT_EQ(wait_words(seconds(45)), "45 s");
  EXPECT_EQ(wait_words(minutes(15)), "15 min");
  EXPECT_EQ(wait_words(minutes(90) + seconds(5)), "1 h 30 min 5 s");
}

}  // namespace
}  // namespace vantorel
