// Failure classification from JSON lines and from plain text, one table per classifier.
#include <gtest/gtest.h>

#include "driver/domain/adapters/output/failure_classification.hpp"

namespace bridlewick {
namespace {

using FK = FailureKind;
using D = FailureDialect;

// A row of the JSON table: the output handed to the classifier under one dialect and the kind it
// must give. The dialect is part of the case, since the same text can classify differently:
// codexErrorInfo "serverOverloaded" is ServerOverloaded under Codex and no failure under Other.
struct JsonRow {
  const char* name;
  D dialect;
  // May hold several JSON lines, joined by a newline. The "last line wins" row has an error line
  // saying "quota" and then one saying "unknown model", and expects ModelNotFound, so the
  // classifier may not stop at the first error it meets.
  const char* stdout_text;
  // Empty means the classifier must return no signal at all, which is how the table states that a
  // line is no failure or names no known cause.
  std::optional<FK> kind;
};

// Neighbouring rows differ in one detail, so that a rule is pinned from both sides. For a bare
// 429, no usage gives Quota and input_tokens of 3 gives RateLimit. Words and types then refine
// this: rate_limit_error gives RateLimit, but the same type beside "Your credit balance is too
// low" gives Quota. When a rule changes, look for the row that holds its opposite.
TEST(FailureClassification, FromJson) {
  // Rows whose JSON contains a closing parenthesis followed by a quote, as in "(429)", need the
  // raw string delimiter j, because a plain raw string would end right there. The row with
  // "fallback_credit" set to null also shows that a member's name does not count as words about
  // spent credit: it stays RateLimit.
  const JsonRow rows[] = {
      {"login before keywords for claude", D::ClaudeCode,
       R"({"is_error":true,"result":"Invalid API key · Please run /login"})", FK::Auth},
      {"keyword auth for others", D::Other,
       R"({"is_error":true,"result":"Invalid API key · Please run /login"})", FK::Auth},
      {"429 without billing is quota", D::Other, R"({"api_error_status":429,"result":"x"})",
       FK::Quota},
      {"429 with billing is rate limit", D::Other,
       R"({"api_error_status":429,"usage":{"input_tokens":3}})", FK::RateLimit},
      {"claude hit your limit", D::ClaudeCode,
       R"({"is_error":true,"result":"You've hit your limit"})", FK::Quota},
      {"last line wins", D::Other,
       "{\"is_error\":true,\"result\":\"quota\"}\n{\"is_error\":true,\"result\":\"unknown model\"}",
       FK::ModelNotFound},
      {"not an error line", D::Other, R"({"result":"rate limit"})", std::nullopt},
      {"codex overloaded", D::Codex,
       R"({"type":"turn.failed","error":{"codexErrorInfo":"serverOverloaded"}})",
       FK::ServerOverloaded},
      {"codex usage limit info", D::Codex,
       R"({"type":"turn.failed","error":{"codexErrorInfo":"usageLimitExceeded"}})", FK::Quota},
      {"codex other info ignores the message", D::Codex,
       R"({"type":"turn.failed","error":{"codexErrorInfo":"other","message":"usage limit reached"}})",
       std::nullopt},
      {"codex message", D::Codex,
       R"({"type":"turn.failed","error":{"message":"You’ve hit your usage limit."}})", FK::Quota},
      // Without a code codex's message is all it says of an HTTP failure: read like any text.
      {"codex's 401 in words", D::Codex,
       R"({"type":"turn.failed","error":{"message":"unexpected status 401 Unauthorized: Incorrect API key provided: sk-mock., url: http://127.0.0.1:44621/v1/responses"}})",
       FK::Auth},
      {"codex's spent retries on 429", D::Codex,
       R"({"type":"turn.failed","error":{"message":"exceeded retry limit, last status: 429 Too Many Requests"}})",
       FK::RateLimit},
      {"codex's 529 in words", D::Codex,
       R"({"type":"turn.failed","error":{"message":"unexpected status 529 <unknown status code>: The server is overloaded., url: http://127.0.0.1:36021/v1/responses"}})",
       FK::ServerOverloaded},
      {"codex's failure naming no cause", D::Codex,
       R"({"type":"turn.failed","error":{"message":"unexpected status 500 Internal Server Error, url: http://127.0.0.1:44019/v1/responses"}})",
       std::nullopt},
      {"codex's words after its coded failure are not read", D::Codex,
       R"({"type":"turn.failed","error":{"codexErrorInfo":"other","message":"unexpected status 401 Unauthorized"}})",
       std::nullopt},
      {"codex's error event is no ending", D::Codex,
       R"({"type":"error","message":"unexpected status 401 Unauthorized"})", std::nullopt},
      {"codex retrying error ignored", D::Codex,
       R"({"method":"error","params":{"willRetry":true,"error":{"codexErrorInfo":"serverOverloaded"}}})",
       std::nullopt},
      {"codex turn/completed failed", D::Codex,
       R"({"method":"turn/completed","params":{"turn":{"status":"failed","error":{"input_error_code":"server_overloaded"}}}})",
       FK::ServerOverloaded},
      {"claude 529 result line", D::ClaudeCode,
       R"({"type":"result","subtype":"success","is_error":true,"api_error_status":529,"result":"API Error: 529 Overloaded. This is a server-side issue, usually temporary — try again in a moment.","total_cost_usd":0,"usage":{"input_tokens":0,"output_tokens":0}})",
       FK::ServerOverloaded},
      {"claude overloaded_error type in the error object", D::ClaudeCode,
       R"({"is_error":true,"error":{"type":"overloaded_error","message":"Overloaded"}})",
       FK::ServerOverloaded},
      {"claude overloaded_error quoted in the result text", D::ClaudeCode,
       R"({"is_error":true,"result":"API Error: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}}"})",
       FK::ServerOverloaded},
      {"claude 529 with billed usage is no overload", D::ClaudeCode,
       R"({"is_error":true,"api_error_status":529,"result":"x","usage":{"output_tokens":5}})",
       std::nullopt},
      {"a 529 from another tool is not read as claude's", D::Other,
       R"({"is_error":true,"api_error_status":529,"result":"x"})", std::nullopt},
      {"claude overload only on an error line", D::ClaudeCode,
       R"({"type":"assistant","error":{"type":"overloaded_error"}})", std::nullopt},
      {"claude 429 stays quota", D::ClaudeCode, R"({"api_error_status":429,"result":"x"})",
       FK::Quota},
      // A 429 heals when the service says it was a rate limit; a spent plan says so too.
      {"429 of the rate_limit_error type", D::ClaudeCode,
       R"j({"is_error":true,"api_error_status":429,"api_error_type":"rate_limit_error","result":"API Error: Request rejected (429)","usage":{"fallback_credit":null}})j",
       FK::RateLimit},
      {"429 quoting the service's rate_limit_error", D::Other,
       R"({"is_error":true,"api_error_status":429,"error":{"type":"rate_limit_error","message":"slow down"}})",
       FK::RateLimit},
      {"429 whose words say rate limit", D::ClaudeCode,
       R"({"is_error":true,"api_error_status":429,"result":"Too many requests, try again"})",
       FK::RateLimit},
      {"429 whose words say the credit is spent", D::ClaudeCode,
       R"({"is_error":true,"api_error_status":429,"api_error_type":"rate_limit_error","result":"Your credit balance is too low"})",
       FK::Quota},
      {"429 whose words say the usage limit", D::Other,
       R"({"is_error":true,"api_error_status":429,"result":"Rate limited: usage limit for your plan"})",
       FK::Quota},
      {"codex rules only for codex", D::Other,
       R"({"type":"turn.failed","error":{"codexErrorInfo":"serverOverloaded"}})", std::nullopt},
      // An error line is read by its words: the digits of its ids, ports and timings are no
      // status, and a status counts only as a number of its own.
      {"a port in the words is no 403", D::ClaudeCode,
       R"({"type":"result","subtype":"success","is_error":true,"terminal_reason":"api_error","api_error_status":500,"api_error_type":"api_error","result":"API Error: 500 Internal server error. If it persists, check your inference gateway (127.0.0.1:40301).","duration_ms":392})",
       std::nullopt},
      {"ids and timings outside the words", D::Other,
       R"({"type":"result","is_error":true,"result":"Something went wrong","session_id":"e401-4290","duration_ms":403})",
       std::nullopt},
      {"a status the line reports", D::Other, R"({"is_error":true,"api_error_status":401})",
       FK::Auth},
      {"the error string it names", D::ClaudeCode,
       R"({"type":"assistant","api_error_status":500,"error":"authentication_failed"})", FK::Auth},
  };
  for (const JsonRow& row : rows) {
    // The expectations below do not stop the loop, so a failure must carry the row's name to tell
    // which case broke.
    SCOPED_TRACE(row.name);
    auto signal = classify_failure_from_json(row.dialect, row.stdout_text);
    // Reduces the signal to its kind so that "no signal" and "no kind expected" compare equal. The
    // kind is wrapped in an optional because a bare kind and std::nullopt have no common type for
    // the conditional expression.
    EXPECT_EQ(signal ? std::optional(signal->kind) : std::nullopt, row.kind);
    // The source can be read only from a signal that exists; rows that expect none end with the
    // comparison above. JSON is read from stdout here, so that is the source whatever the dialect.
    if (signal) {
      EXPECT_EQ(signal->source, "stdout");
    }
  }
}

// The tool's own sentence about its failure, from the line that reports it.
TEST(FailureClassification, SentenceOfTheFailure) {
  // The rows also fix which member supplies the sentence. A result with text comes first, a blank
  // one gives way to "message", an error object gives its own message, possibly nested under
  // "data", and a bare error code such as "server_error" serves when nothing better is there.
  const struct {
    const char* name;
    D dialect;
    // In the rows with two lines, the first is one that must be passed over: a system line, or
    // codex's "Reconnecting... 1/5" event, which is an error by type but not the failed turn. The
    // sentence has to come from the second line.
    const char* stdout_text;
    // Expected after trimming: the result "  Not logged in " must come back as "Not logged in".
    // Empty stands for output that reports no failure in JSON, such as a result with is_error
    // false, or plain prose, even when that prose would classify as a failure when read as text.
    std::optional<std::string> sentence;
  } rows[] = {
      {"an error line's result", D::ClaudeCode,
       "{\"type\":\"system\",\"tools\":[\"Bash\"]}\n"
       "{\"type\":\"result\",\"is_error\":true,\"result\":\"  Not logged in \"}",
       "Not logged in"},
      {"an assistant error message's text", D::ClaudeCode,
       "{\"type\":\"assistant\",\"api_error_status\":401,\"error\":\"authentication_failed\","
       "\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"Invalid API key\"}]}}",
       "Invalid API key"},
      {"an error object's message", D::Other,
       R"({"is_error":true,"error":{"type":"overloaded_error","message":"Overloaded"}})",
       "Overloaded"},
      {"an error code as the last resort", D::Other, R"({"is_error":true,"error":"server_error"})",
       "server_error"},
      {"codex's failed turn", D::Codex,
       "{\"type\":\"error\",\"message\":\"Reconnecting... 1/5\"}\n"
       "{\"type\":\"turn.failed\",\"error\":{\"message\":\"stream disconnected\"}}",
       "stream disconnected"},
      {"codex's failed turn over JSON-RPC", D::Codex,
       R"({"method":"turn/completed","params":{"turn":{"status":"failed","error":{"message":"no"}}}})",
       "no"},
      {"an error event", D::Other, R"({"type":"error","error":{"data":{"message":"bad key"}}})",
       "bad key"},
      {"an answer says nothing of a failure", D::ClaudeCode,
       R"({"type":"result","is_error":false,"result":"done"})", std::nullopt},
      {"prose says nothing here", D::ClaudeCode, "Not logged in", std::nullopt},
      {"a blank result passes to the next member", D::ClaudeCode,
       R"({"is_error":true,"result":" ","message":"the message"})", "the message"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Compares the whole optional, so an empty string returned in place of no sentence would fail
    // the row, as would leftover spaces.
    EXPECT_EQ(failure_sentence_from_json(row.dialect, row.stdout_text), row.sentence);
  }
}

// A row of the text table. Unlike the JSON table it feeds both streams, because the classifier
// weighs them together: "model not found" on stdout with "403 forbidden" on stderr must give Auth
// from stderr.
struct TextRow {
  const char* name;
  D dialect;
  // Matters even when the failure words are on stderr. In the "billed usage silences login" row,
  // stdout reports output_tokens of 4, and "not logged in" on stderr then yields no signal, since
  // a run that used tokens did reach the model.
  const char* stdout_text;
  // An owning string, because some rows build their text at run time, by appending kTooLarge or
  // 600 filler characters.
  std::string stderr_text;
  // The complete signal and not just its kind, so a row also fixes the stream it came from and the
  // third member, which is empty except where the input_too_large object is quoted.
  std::optional<FailureSignal> expected;
};

// Used on both sides of one row: appended to stderr and expected back in the signal, so the object
// must be carried over verbatim. The next row pads such an object with 600 characters and expects
// InputTooLarge with nothing quoted, so an object too long is dropped whole and not cut, while the
// kind survives.
const std::string kTooLarge = R"({"error":"x","input_error_code":"input_too_large"})";

TEST(FailureClassification, FromText) {
  const TextRow rows[] = {
      {"claude login beats rate limit", D::ClaudeCode, "", "Not logged in; rate limit",
       FailureSignal{FK::Auth, "stderr", {}}},
      {"others read the keywords", D::Other, "", "Not logged in; rate limit",
       FailureSignal{FK::RateLimit, "stderr", {}}},
      {"billed usage silences login", D::ClaudeCode, R"({"usage":{"output_tokens":4}})",
       "not logged in", std::nullopt},
      {"hit your X limit", D::ClaudeCode, "", "You've HIT YOUR weekly LIMIT",
       FailureSignal{FK::Quota, "stderr", {}}},
      {"hit your two words then limit", D::ClaudeCode, "", "hit your very big limit", std::nullopt},
      {"hit yours is no occurrence", D::ClaudeCode, "", "hit yourself limit", std::nullopt},
      {"a letter of another script joins the word", D::ClaudeCode, "", "d\u00E9hit your limit",
       std::nullopt},
      {"words of other scripts count as words", D::ClaudeCode, "",
       "hit your \u00E9t\u00E9 \u2014 LIMIT", FailureSignal{FK::Quota, "stderr", {}}},
      {"usage limit on stdout", D::ClaudeCode, "Claude usage limit reached|1750708800", "",
       FailureSignal{FK::Quota, "stdout", {}}},
      {"untrusted", D::Other, "", "Error: not inside a trusted directory",
       FailureSignal{FK::UntrustedDirectory, "stderr", {}}},
      {"input too large with detail", D::Other, "",
       "the input exceeds the maximum length\n" + kTooLarge,
       FailureSignal{FK::InputTooLarge, "stderr", kTooLarge}},
      {"input too large, object too long", D::Other, "",
       "input exceeds the maximum length {\"input_error_code\":\"input_too_large\",\"pad\":\"" +
           std::string(600, 'x') + "\"}",
       FailureSignal{FK::InputTooLarge, "stderr", {}}},
      {"session lost", D::Other, "No conversation found with session ID abc", "",
       FailureSignal{FK::SessionNotFound, "stdout", {}}},
      {"qwen session lost by title", D::Other, "", "No saved session found with title \"x\"",
       FailureSignal{FK::SessionNotFound, "stderr", {}}},
      {"qwen session lost by id", D::Other, "", "No saved session found with ID 4f1c-22",
       FailureSignal{FK::SessionNotFound, "stderr", {}}},
      {"keywords stderr first", D::Other, "model not found", "403 forbidden",
       FailureSignal{FK::Auth, "stderr", {}}},
      {"cursor's spent plan", D::Other, "",
       "Error: You've hit your usage limit\n  Get Cursor Pro for more Agent usage, unlimited Tab, "
       "and more.\n  spendLimitHit: false\n  chatMessage: *Your usage limits will reset when "
       "your monthly cycle ends on 11/17/2025.*\n",
       FailureSignal{FK::Quota, "stderr", {}}},
      {"cursor's refused key", D::Other, "",
       "\u26a0 Warning: The provided API key is invalid.\nThe API key was loaded from the "
       "CURSOR_API_KEY environment variable.\n",
       FailureSignal{FK::Auth, "stderr", {}}},
      {"nothing", D::Other, "ok", "fine", std::nullopt},
      {"a port is no status", D::Other, "", "connect ECONNREFUSED 127.0.0.1:40129", std::nullopt},
      // A status code counts only with no letter or digit beside it.
      {"an id holding 401 is no status", D::Other, "",
       "Last error: 500 Internal server error\nResume     copilot "
       "--resume=3a038fe0-6d42-401a-9484-e82587b229dc\n",
       std::nullopt},
      {"letters after the digits", D::Other, "", "build 429b failed", std::nullopt},
      {"letters before the digits", D::Other, "", "see ticket x403 for details", std::nullopt},
      {"a status between signs", D::Other, "", "HTTP/1.1 (429)",
       FailureSignal{FK::RateLimit, "stderr", {}}},
      {"a status closing its line", D::Other, "", "request failed: 401",
       FailureSignal{FK::Auth, "stderr", {}}},
      // A usage text lists every option, failures' words among them.
      {"Qwen Code's usage text is not read", D::Other, "",
       "Unknown arguments: \" \", F, x\nUsage: qwen [options] [command]\n\nOptions:\n"
       "      --fallback-model  Fallback model(s) for capacity errors (429/503/529)  [array]\n"
       "      --openai-api-key  OpenAI API key to use for authentication  [string]\n",
       std::nullopt},
      {"what came before a usage text is read", D::Other, "",
       "error: 429 Too Many Requests\n\nUsage: tool [OPTIONS] <PROMPT>\n",
       FailureSignal{FK::RateLimit, "stderr", {}}},
      {"help sections without a usage line are all help", D::Other, "",
       "opencode run [message..]\n\nOptions:\n  -p, --password  basic auth password "
       "(authentication, 401)\n",
       std::nullopt},
      {"help headers after the tool's own words are read as its words", D::Other, "",
       "Error: 429 Too Many Requests\nOptions:\n  retry later\n",
       FailureSignal{FK::RateLimit, "stderr", {}}},
      {"a usage text on stdout is not read either", D::Other,
       "Usage: tool [options]\nOptions:\n  --quota  the billing quota\n", "", std::nullopt},
      // copilot's footer counts lines and tokens; its failure stands above it, in its own words.
      {"copilot's footer on a server error", D::Copilot, "",
       "\nFailed to get response from the AI model; retried 5 times (Request-ID req_mock) Last "
       "error: 500 Internal server error\n\n\nChanges    +401 -3\nDuration   17s\nTokens     "
       "\u2191 429 \u2022 \u2193 7\nResume     copilot "
       "--resume=3a038fe0-6d42-401a-9484-e82587b229dc\n",
       std::nullopt},
      {"the same footer read without copilot's dialect", D::Other, "",
       "Last error: 500 Internal server error\n\nChanges    +401 -3\n",
       FailureSignal{FK::Auth, "stderr", {}}},
      {"copilot's refused key above its footer", D::Copilot, "",
       "\nAuthentication failed with provider at http://127.0.0.1:37331 (HTTP 401).\n  Check your "
       "COPILOT_PROVIDER_API_KEY.\n\n\nChanges    +0 -0\nDuration   4s\n",
       FailureSignal{FK::Auth, "stderr", {}}},
      {"copilot's rate limit above its footer", D::Copilot, "",
       "Failed to get response from the AI model; retried 5 times Last error: 429 This request "
       "would exceed your account's rate limit.\n\nChanges    +0 -0\nTokens     \u2191 12 \u2022 "
       "\u2193 7\n",
       FailureSignal{FK::RateLimit, "stderr", {}}},
      {"a footer-like block with no label of copilot's is the tool's words", D::Copilot, "",
       "Status     429 Too Many Requests\n", FailureSignal{FK::RateLimit, "stderr", {}}},
      // goose headless stops the turn at a call its mode would ask about.
      {"goose stopped at a guarded call", D::Other, "",
       "Error: Tool approval required in non-interactive mode with GooseMode::approve. This is an "
       "invalid configuration \u2014 Approve/SmartApprove modes require an interactive terminal. "
       "Use GooseMode::Auto for headless sessions.\n",
       FailureSignal{FK::ModelMismatch, "stderr", {}}},
  };
  // The copilot rows show why the dialect has to reach the classifier. A footer line "Changes
  // +401 -3" reads as status 401, and so Auth, under Other, because the plus sign is neither
  // letter nor digit. Under Copilot the footer is cut off first, and the remaining "500 Internal
  // server error" names no kind.
  for (const TextRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Compares optional signals as a whole, so the right kind taken from the wrong stream fails
    // too.
    EXPECT_EQ(classify_failure_from_text(row.dialect, row.stdout_text, row.stderr_text),
              row.expected);
  }
}

// Where a tool's usage or help text starts, and the error line it printed before it.
TEST(FailureClassification, UsageTextOfARefusedCommandLine) {
  // What counts as usage text is decided by shape. "Usage: qwen [options] [command]" has a
  // synopsis and is found, while "Usage: 93% of the weekly limit" has none and must stay readable,
  // or a spent quota would be thrown away as help.
  const struct {
    const char* name;
    std::string stream;
    // When this is false the two members after it are not compared, which is why such rows leave
    // them empty.
    bool found;
    // Everything ahead of the usage text, byte for byte, with its line breaks and blank lines.
    // Codex's row keeps the tip and the empty line after it. For a stream that opens as help, as
    // opencode's does, it is the empty string.
    std::string before;
    // The first line of the text before the usage, without its newline: "error: unexpected
    // argument '- ' found" and not the tip below it. With nothing before the usage there is no
    // line, so it is empty.
    std::optional<std::string> first_line;
  } rows[] = {
      {"Qwen Code's refusal", "Unknown arguments: \" \", F, x\nUsage: qwen [options] [command]\n",
       true, "Unknown arguments: \" \", F, x\n", "Unknown arguments: \" \", F, x"},
      {"codex's refusal, a tip between",
       "error: unexpected argument '- ' found\n\n  tip: to pass '- ' as a value, use '-- - '\n\n"
       "Usage: codex exec [OPTIONS] [PROMPT]\n",
       true,
       "error: unexpected argument '- ' found\n\n  tip: to pass '- ' as a value, use '-- - '\n\n",
       "error: unexpected argument '- ' found"},
      {"opencode's help alone", "opencode run [message..]\n\nPositionals:\n  message\n", true, "",
       std::nullopt},
      {"a usage line needs a synopsis", "Usage: 93% of the weekly limit\n", false, "", {}},
      {"a header inside a line is no header", "see the Options: section\n", false, "", {}},
      // Only a stream that opens as help is all help: a tool's report may have sections too.
      {"a header after the tool's own words",
       "Error: the run failed\n\nOptions:\n  --x\n",
       false,
       "",
       {}},
      {"a header after a log line",
       "[12:00:01] starting [worker]\nCommands:\n  run\n",
       false,
       "",
       {}},
      {"a help text opening with a header", "Options:\n  -h, --help  show help\n", true, "",
       std::nullopt},
      {"Claude Code's refusal prints no usage",
       "error: unknown option '- Fix the failing test\n",
       false,
       "",
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto usage = find_usage_text(row.stream);
    // A mismatch leaves the test at once, so later rows do not run. Past this point the result
    // agrees with the row, and the check below skips the rows that rightly found nothing before
    // the pointer is used.
    ASSERT_EQ(usage.has_value(), row.found);
    if (!usage) continue;
    EXPECT_EQ(usage->before, row.before);
    EXPECT_EQ(usage->first_line, row.first_line);
  }
}

// The line that ended a turn says whether it failed; the last such line decides.
TEST(FailureClassification, TurnEnding) {
  // Three outcomes must stay apart: an ending that failed, an ending that went well, and no ending
  // at all.
  const struct {
    const char* name;
    std::string stdout_text;
    // TurnEnding{} is a turn that ended well, while std::nullopt means no line ended one, as with
    // an assistant line that carries status 500. A failed ending holds true, the trimmed words if
    // there are any, and a label: the subtype when the line has one, as in "error_max_turns", else
    // the type, as in "result" or "turn.failed".
    std::optional<TurnEnding> ending;
  } rows[] = {
      {"an answer", R"({"type":"result","subtype":"success","is_error":false,"result":"hi"})",
       TurnEnding{}},
      {"error_during_execution with a result",
       R"({"type":"result","subtype":"error_during_execution","is_error":true,"result":" it broke "})",
       TurnEnding{true, "it broke", "error_during_execution"}},
      {"error_during_execution without one",
       R"({"type":"result","subtype":"error_during_execution","is_error":true})",
       TurnEnding{true, std::nullopt, "error_during_execution"}},
      {"success that is an error",
       R"({"type":"result","subtype":"success","is_error":true,"result":"Something went wrong"})",
       TurnEnding{true, "Something went wrong", "success"}},
      {"max turns", R"({"type":"result","subtype":"error_max_turns","is_error":true})",
       TurnEnding{true, std::nullopt, "error_max_turns"}},
      {"max turns, its errors listed",
       R"j({"type":"result","subtype":"error_max_turns","is_error":true,"errors":["Reached maximum number of turns (1)"," ",7]})j",
       TurnEnding{true, "Reached maximum number of turns (1)", "error_max_turns"}},
      {"an api error",
       R"({"type":"result","terminal_reason":"api_error","result":"API Error: 500"})",
       TurnEnding{true, "API Error: 500", "result"}},
      {"codex's failed turn", R"({"type":"turn.failed","error":{"message":"stream disconnected"}})",
       TurnEnding{true, "stream disconnected", "turn.failed"}},
      {"a later answer heals an earlier error",
       "{\"type\":\"result\",\"is_error\":true}\n{\"type\":\"result\",\"result\":\"ok\"}",
       TurnEnding{}},
      {"the last message of an array",
       R"([{"type":"system"},{"type":"result","is_error":true,"result":"no"}])",
       TurnEnding{true, "no", "result"}},
      {"an error line that ends nothing", R"({"type":"assistant","api_error_status":500})",
       std::nullopt},
      {"goose's stream ending in its error",
       "{\"type\":\"message\",\"message\":{\"role\":\"assistant\",\"content\":[]}}\n"
       "{\"type\":\"error\",\"error\":\" Rate limit exceeded \"}",
       TurnEnding{true, "Rate limit exceeded", "error"}},
      {"an error event that names no error of its own is no ending",
       R"({"type":"error","message":"Reconnecting... 2/5"})", std::nullopt},
  };
  // A line need not set is_error to be a failed ending: terminal_reason "api_error" is enough, and
  // subtype "success" does not undo is_error. When words come from an errors list, unusable
  // entries are skipped: the text "Reached maximum number of turns (1)", a blank and the number 7
  // yield just the first.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(read_turn_ending(row.stdout_text), row.ending);
  }
}

// Where copilot's footer begins: the last block of label-and-value lines, from the first of its
// own labels down, with the blank lines before it; a line of that shape above it is the tool's.
TEST(FailureClassification, CopilotsStatsFooter) {
  // A footer has to run to the end of the stream, though trailing blank lines are allowed.
  // "Changes    +0 -0" followed by "Error: 401 Unauthorized" is therefore left alone; cutting from
  // that label down would lose the failure itself.
  const struct {
    const char* name;
    std::string stderr_text;
    // The blank lines before the footer go with it, but the newline that ends the last kept line
    // stays: "Check your key.", three newlines and "Changes" leave "Check your key." and one
    // newline. Without a footer the text comes back unchanged, and with nothing but a footer it is
    // empty.
    std::string before;
  } rows[] = {
      {"a failure above the footer",
       "\nAuthentication failed (HTTP 401).\n  Check your key.\n\n\nChanges    +0 -0\nDuration   "
       "4s\nResume     copilot --resume=91c419be\n",
       "\nAuthentication failed (HTTP 401).\n  Check your key.\n"},
      {"a footer with tokens and a line copilot may add",
       "Package extraction took 7514ms\n\n\nChanges    +0 -0\nRequests   1 Premium (2s)\nTokens   "
       "  \u2191 12 \u2022 \u2193 7\n",
       "Package extraction took 7514ms\n"},
      {"the footer alone", "Changes    +1 -1\nDuration   2s\n", ""},
      {"a failure line of the footer's shape above it",
       "\nRate limit exceeded  try again in 20 seconds\n\n\nChanges    +0 -0\nDuration   3s\n\n",
       "\nRate limit exceeded  try again in 20 seconds\n"},
      {"a failure line of the footer's shape right above it",
       "Rate limit exceeded  try again in 20 seconds\nChanges    +0 -0\nDuration   3s\n",
       "Rate limit exceeded  try again in 20 seconds\n"},
      {"no footer", "Error: 429 Too Many Requests\n", "Error: 429 Too Many Requests\n"},
      {"label lines without one of copilot's labels", "Status     429\nRetry      later\n",
       "Status     429\nRetry      later\n"},
      {"a footer line amid the tool's words is not its footer",
       "Changes    +0 -0\nError: 401 Unauthorized\n",
       "Changes    +0 -0\nError: 401 Unauthorized\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Shape alone cannot mark the start of the footer. "Rate limit exceeded  try again in 20
    // seconds" looks like a label and a value and may stand directly above "Changes", so the cut
    // falls at the first line with one of copilot's own labels.
    EXPECT_EQ(before_stats_footer(row.stderr_text), row.before);
  }
}

// The words a stream gives for a failed turn: the paragraph that names the cause, else the one
// that calls itself an error, else the last; bounded, and never a usage text or copilot's footer.
TEST(FailureClassification, FailureWordsOfAStream) {
  // The streams are split into paragraphs at blank lines, and a chosen paragraph is kept whole,
  // inner line breaks and indentation included, as in the refused key that goes on with "Check
  // your COPILOT_PROVIDER_API_KEY."
  const struct {
    const char* name;
    D dialect;
    std::string stream;
    // An input and not an expectation: the kind already found for the failure, which steers the
    // search to the paragraph that names it. Left empty, the choice falls back to a paragraph such
    // as "Error: the backend closed the stream", even though "cleaning up" comes after it.
    std::optional<FK> kind;
    // Empty when nothing quotable is left, as with a lone help text or a stream of white space, so
    // a caller can tell silence from words.
    std::optional<std::string> words;
  } rows[] = {
      {"claude's own line", D::ClaudeCode, "Not logged in \u00b7 Please run /login\n", FK::Auth,
       "Not logged in \u00b7 Please run /login"},
      {"the paragraph naming the cause, whole", D::Copilot,
       "\nAuthentication failed with provider at http://127.0.0.1:37331 (HTTP 401).\n  Check your "
       "COPILOT_PROVIDER_API_KEY.\n\n\nChanges    +0 -0\nDuration   4s\n",
       FK::Auth,
       "Authentication failed with provider at http://127.0.0.1:37331 (HTTP 401).\n  Check your "
       "COPILOT_PROVIDER_API_KEY."},
      {"an unclassified failure above copilot's footer", D::Copilot,
       "\nFailed to get response from the AI model; Last error: 500 Internal server error\n\n\n"
       "Changes    +401 -3\nTokens     \u2191 429 \u2022 \u2193 7\n",
       std::nullopt,
       "Failed to get response from the AI model; Last error: 500 Internal server error"},
      {"the paragraph that calls itself an error", D::Other,
       "loading config\n\nError: the backend closed the stream\n\ncleaning up\n", std::nullopt,
       "Error: the backend closed the stream"},
      {"else the last paragraph", D::Other, "starting\n\nno such workspace: /w\n", std::nullopt,
       "no such workspace: /w"},
      {"the error line before a usage text", D::Other,
       "error: unexpected argument '--x'\n\nUsage: tool [OPTIONS] <PROMPT>\n\nOptions:\n  -h\n",
       std::nullopt, "error: unexpected argument '--x'"},
      {"a help text alone says nothing", D::Other, "Usage: tool [OPTIONS]\n\nOptions:\n  -h\n",
       std::nullopt, std::nullopt},
      {"white space says nothing", D::Other, " \n\n\t\n", std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(failure_words_of_stream(row.dialect, row.stream, row.kind), row.words);
  }
  // A long paragraph is quoted by its head and its tail.
  const std::string long_line = "Error: " + std::string(5000, 'x') + " the end";
  // The paragraph is 7 + 5000 + 8 = 5015 characters, well over the bound checked below, so it
  // cannot pass uncut.
  const auto words = failure_words_of_stream(D::Other, long_line, std::nullopt);
  // Stops the test here if no words came back, since the lines below read through the optional.
  ASSERT_TRUE(words);
  // A ceiling and not the exact length, which leaves room for whatever joins the two quoted parts.
  EXPECT_LT(words->size(), 1200u);
  EXPECT_TRUE(words->starts_with("Error: xxx"));
  // Together with the check above, this shows that the cut is taken from the middle: an ending
  // that says what went wrong must survive as well as the opening.
  EXPECT_TRUE(words->ends_with("x the end"));
}

// Has no space after the colon. The space in "Ran into this error: x" is therefore not part of the
// match, and the expected words show it removed.
constexpr std::string_view kPrefix = "Ran into this error:";
// Ends with a newline, so the failure or an answer can be appended directly. The banner is skipped
// as a complete block: a lone line resembling its first one counts as the answer's own text, and
// the output is then no failure.
constexpr std::string_view kBanner =
    "\n    __( O)>  \u25cf new session \u00b7 openai gpt-4o\n"
    "   \\____)     20261216_1 \u00b7 /home/user/proj\n"
    "     L L     goose is ready\n";
constexpr std::string_view kAdvice =
    "Please retry if you think this is a transient or recoverable error.";

// goose's failure is its whole output; an answer that quotes its words among its own is an
// answer.
TEST(TextFailure, OnlyTheWholeOutputIsGoosesFailure) {
  // The quiet form of the failure: prefix and cause on one line, a blank line, then the advice. It
  // is shared by the rows with and without the banner, which must yield the same words, and by the
  // last check of the test.
  const std::string failure =
      "Ran into this error: Rate limit exceeded: Max retries exceeded (429).\n\n" +
      std::string(kAdvice) + "\n";
  const struct {
    const char* name;
    std::string output;
    // An empty string and std::nullopt differ here. The prefix with nothing after it is still a
    // failure, one without words, whereas std::nullopt says that the output is an answer or that
    // there was none.
    std::optional<std::string> words;
  } rows[] = {
      {"after the banner, with the advice", std::string(kBanner) + failure,
       "Rate limit exceeded: Max retries exceeded (429)."},
      {"quiet, with the advice", failure, "Rate limit exceeded: Max retries exceeded (429)."},
      {"one line alone", "Ran into this error: Request failed: 401 Unauthorized\n",
       "Request failed: 401 Unauthorized"},
      {"the prefix alone", "Ran into this error:\n", ""},
      {"an answer that opens with the quote",
       "Ran into this error: Rate limit exceeded (429) is what the log says.\n\nThe retry loop in "
       "client.py gives up after three tries; I raised it to five.\n",
       std::nullopt},
      {"an answer that quotes the line after its own words",
       "The log ends with:\nRan into this error: Rate limit exceeded (429)\n", std::nullopt},
      {"the quote between words of the answer's own, the advice closing them",
       "Ran into this error: Rate limit exceeded (429).\n\nHere is what I changed.\n\n" +
           std::string(kAdvice),
       std::nullopt},
      {"a second line of the answer's own", "Ran into this error: x\nand this is why.\n",
       std::nullopt},
      {"the banner and an answer", std::string(kBanner) + "The tests pass.\n", std::nullopt},
      {"a banner that is only part of one", "    __( O)>  hello\nRan into this error: x\n",
       std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(whole_output_failure(kPrefix, row.output), row.words);
  }
  // An empty prefix must switch the check off. Since every string starts with the empty string, it
  // would otherwise match this output, which is a genuine failure when the real prefix is given.
  EXPECT_EQ(whole_output_failure("", failure), std::nullopt);
}

}  // namespace
}  // namespace bridlewick
