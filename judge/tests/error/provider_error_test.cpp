/*
 * Pins the exact wording and classification of provider and engine errors. The cases build values
 * through the `ProviderError` and `EngineError` constructors, or turn raw wait statuses and child
 * output into text, then compare whole strings or whole error values, so a changed space, quote or
 * prefix fails a case. Tests hand no state to each other and need no order among themselves.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>

#include "judge/error/engine_error.hpp"
#include "judge/error/provider_error.hpp"

namespace vantorel {
namespace {

// Must follow the enumerators' numeric order, since the first test compares each position with the
// enum value. The loop covers just what is listed here, so a new kind has to be added by hand.
constexpr ProviderFailureKind kAllKinds[] = {
    ProviderFailureKind::Auth,          ProviderFailureKind::RateLimit,
    ProviderFailureKind::ModelNotFound, ProviderFailureKind::Quota,
    ProviderFailureKind::Overloaded,    ProviderFailureKind::Timeout,
    ProviderFailureKind::Cancelled,     ProviderFailureKind::Spawn,
    ProviderFailureKind::Protocol,      ProviderFailureKind::Other,
};

TEST(FailureKind, WordsInOrderAndParsedBack) {
  // Runs parallel to `kAllKinds`. The loop takes its bound from that table, so a missing word here
  // would be read past the end of the array.
  const char* words[] = {"auth",    "rate_limit", "model_not_found", "quota",    "overloaded",
                         "timeout", "cancelled",  "spawn",           "protocol", "other"};
  for (std::size_t i = 0; i < std::size(kAllKinds); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(kAllKinds[i]), i);
    EXPECT_EQ(failure_kind_word(kAllKinds[i]), words[i]);
    EXPECT_EQ(parse_failure_kind(words[i]), kAllKinds[i]) << words[i];
  }
}

TEST(FailureKind, DriverWordsAndUnknownWords) {
  // An accepted alias that is not written back: `Overloaded` itself is spelled "overloaded", so
  // parsing and printing this word does not return the same text.
  EXPECT_EQ(parse_failure_kind("server_overloaded"), ProviderFailureKind::Overloaded);
  // Matching is exact. A capital, a space at either end, a hyphen for the underscore or an empty
  // word falls back to `Other` instead of failing.
  for (const char* word :
       {"session_not_found", "tool_deferred", "untrusted_directory", "input_too_large",
        "model_mismatch", "", "Auth", " auth", "rate-limit", "protocol "}) {
    EXPECT_EQ(parse_failure_kind(word), ProviderFailureKind::Other) << word;
  }
}

TEST(ProviderErrorText, DisplayDebugAndRender) {
  const auto judge = ProviderError::provider("judge", "no report", ProviderFailureKind::Protocol);
  EXPECT_EQ(fmt_provider_error(judge), "provider error (judge): no report");
  // Rendering a provider failure drops the context, while the invalid-input error below keeps its
  // prefix in both forms.
  EXPECT_EQ(render_provider_error(judge), "no report");
  EXPECT_EQ(debug_provider_error(judge),
            "Provider { context: \"judge\", message: \"no report\", kind: Some(Protocol) }");
  // The kind is optional and prints as `None` when absent; quotes inside the message come out
  // escaped.
  const auto unclassified = ProviderError::provider("respond", "a \"b\"", std::nullopt);
  EXPECT_EQ(debug_provider_error(unclassified),
            "Provider { context: \"respond\", message: \"a \\\"b\\\"\", kind: None }");

  const auto invalid = ProviderError::invalid("provider command is empty");
  EXPECT_EQ(fmt_provider_error(invalid), "invalid input: provider command is empty");
  EXPECT_EQ(render_provider_error(invalid), "invalid input: provider command is empty");
  EXPECT_EQ(debug_provider_error(invalid), "Invalid(\"provider command is empty\")");
}

TEST(ProviderErrorText, MentionsReadTheDisplayText) {
  EXPECT_TRUE(error_mentions_turn_control(ProviderError::invalid("unknown flag --control")));
  EXPECT_TRUE(error_mentions_turn_control(
      ProviderError::provider("respond", "no control socket here", std::nullopt)));
  EXPECT_TRUE(error_mentions_turn_control(
      ProviderError::provider("controlled turn", "x", std::nullopt)));  // the context counts
  // The search is case-sensitive, so capitals hide words that match above.
  EXPECT_FALSE(error_mentions_turn_control(
      ProviderError::provider("respond", "Control Socket", std::nullopt)));
  EXPECT_TRUE(error_mentions_no_session(ProviderError::provider(
      "respond", "harness `goose` does not support --session", std::nullopt)));
  EXPECT_TRUE(error_mentions_no_session(ProviderError::invalid("does not support --session")));
  // The flag name alone is not enough; the two matching cases share the phrase "does not support
  // --session".
  EXPECT_FALSE(error_mentions_no_session(ProviderError::invalid("no --session support")));
}

TEST(DescribeExit, WaitStatusesInThePlatformsWords) {
  struct Case {
    // Encoded as `waitpid` reports it on Linux: the exit code sits in the second byte, the signal
    // in the low seven bits, and 0x80 marks a core dump. Exit 3 is therefore 768, and a dumped
    // SIGSEGV is 11 + 128 = 139.
    int raw;
    const char* status;
    const char* brief;
  };
  // Brief wording shortens normal exits but leaves signals alone. Signal 64 has no name to print,
  // so its number stands by itself.
  const Case cases[] = {
      {3 << 8, "exit status: 3", "exit 3"},
      {0, "exit status: 0", "exit 0"},
      {SIGKILL, "signal: 9 (SIGKILL)", "signal: 9 (SIGKILL)"},
      {SIGTERM, "signal: 15 (SIGTERM)", "signal: 15 (SIGTERM)"},
      {SIGSEGV | 0x80, "signal: 11 (SIGSEGV) (core dumped)", "signal: 11 (SIGSEGV) (core dumped)"},
      {SIGSYS, "signal: 31 (SIGSYS)", "signal: 31 (SIGSYS)"},
      {64, "signal: 64", "signal: 64"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_wait_status(c.raw), c.status);
    EXPECT_EQ(describe_wait_status(c.raw, ExitWording::brief), c.brief);
    // The blanks around "boom" are trimmed, and the kind is `Protocol` whatever the status, even
    // for exit 0.
    const auto error = describe_exit("judge", c.raw, "  boom\n");
    EXPECT_EQ(error, ProviderError::provider(
                         "judge", std::string("bridlewick exited with ") + c.status + ": boom",
                         ProviderFailureKind::Protocol));
  }
  // An empty standard error leaves nothing after the colon; invalid bytes become U+FFFD.
  EXPECT_EQ(render_provider_error(describe_exit("user", 1 << 8, "")),
            "bridlewick exited with exit status: 1: ");
  EXPECT_EQ(render_provider_error(describe_exit("user", 1 << 8, "a\xff")),
            "bridlewick exited with exit status: 1: a\xEF\xBF\xBD");
  EXPECT_EQ(render_provider_error(describe_exit("user", SIGTERM, "x")),
            "bridlewick exited with signal: 15 (SIGTERM): x");
}

TEST(QuoteOutput, ShortOutputsWholeLongOnesByTheirHeadAndTail) {
  EXPECT_EQ(quote_output("  a\xff b \n"), "a\xEF\xBF\xBD b");
  // Exactly 8192 bytes is the largest size tried that still comes back whole.
  const std::string fits = std::string(4096, 'h') + std::string(4096, 't');
  EXPECT_EQ(quote_output(fits), fits);
  // The marker names every byte left out, so a reader knows how much the quote stands for.
  const std::string flood =
      std::string(4096, 'h') + std::string(100 << 20, 'm') + std::string(4096, 't');
  // The middle is 100 × 1,048,576 = 104,857,600 bytes. Distinct letters show that exactly 4096
  // bytes survive at each end.
  EXPECT_EQ(quote_output(flood), std::string(4096, 'h') +
                                     "\n[vantorel: 104857600 byte(s) of output left out here]\n" +
                                     std::string(4096, 't'));
}

TEST(AppendStderr, OnlyAProviderErrorWithSomethingToSay) {
  const auto base_error = ProviderError::provider("assess", "no report", std::nullopt);
  // Blank standard error returns the error unchanged, with no dangling "; bridlewick stderr:"
  // label.
  EXPECT_EQ(append_bridlewick_stderr(base_error, "\n\n\n"), base_error);
  // U+3000 is an ideographic space, so trimming must cover Unicode blanks as well as ASCII ones.
  EXPECT_EQ(
      append_bridlewick_stderr(base_error, " \u3000disk full\n"),
      ProviderError::provider("assess", "no report; bridlewick stderr: disk full", std::nullopt));
  const auto invalid = ProviderError::invalid("x");
  EXPECT_EQ(append_bridlewick_stderr(invalid, "disk full"), invalid);
}

TEST(EngineErrorText, EachVariant) {
  EXPECT_EQ(fmt_engine_error(EngineError::configuration("no task")), "config error: no task");
  EXPECT_EQ(fmt_engine_error(EngineError{EngineError::Io{2}}),
            "No such file or directory (os error 2)");
  // Prefixes stack: the engine's text wraps the provider error's full display text.
  EXPECT_EQ(fmt_engine_error(EngineError{EngineError::Run{ProviderError::invalid("x")}}),
            "run failed: invalid input: x");
  EXPECT_EQ(EngineError::configuration("t").configuration_text(), "t");
  // Asking a different variant for its configuration text yields an empty string, not a failure.
  EXPECT_EQ(EngineError{EngineError::Io{2}}.configuration_text(), "");
}

}  // namespace
}  // namespace vantorel
