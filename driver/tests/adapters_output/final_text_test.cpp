// The final text and its source per output format.
#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "driver/domain/adapters/output/final_text.hpp"

namespace bridlewick {
namespace {

using OF = OutputFormat;

// Feeds canned harness output to extract_final_text and compares both the answer text and the
// label saying where it was found. A table row pairs one output string with one of three formats
// and the expected result, and a single loop runs the rows. The rows share no state, so their
// order does not matter and a new case is just another row. The stream rows carry the subtler
// rules: which of several results, drafts, failures and aborted parts counts as the turn's answer.
struct FinalTextCase {
  const char* name;
  // The format decides how the same kind of text is read: plain words are an answer labelled "raw"
  // under Text, but no answer at all under Json or StreamJson.
  OF format;
  const char* stdout_text;
  // Empty means no answer, which is not the same as an answer with empty text: blank output under
  // Text expects nullopt, not FinalText{"", "raw"}.
  std::optional<FinalText> expected;
};

// Several pieces of text are either joined or replaced, depending on their shape. The opencode
// parts "one" and "two" join with a newline, the tool part between them adding nothing, and two
// text blocks inside one message join as "x\ny". Separate codex agent messages a, b, c give only
// "c", and separate assistant records a, b give only "b".
TEST(FinalText, EachFormatsRules) {
  // The error rows turn on what came since the previous result. With result "first" followed by a
  // record ending in aborted_streaming, the answer stays "first" if only a user message lies
  // between, becomes "cut" if the assistant wrote that text, and is none if the assistant only
  // called a tool. A failure of another kind, such as status 529, does not bring back the earlier
  // result, though a draft written in the failed part itself is still returned.
  const FinalTextCase rows[] = {
      {"text trimmed", OF::Text, "\n\n  word  \n", FinalText{"word", "raw"}},
      {"text blank", OF::Text, " \n\t", std::nullopt},
      {"json blank member passed over", OF::Json, R"({"result":"   ","text":"hi"})",
       FinalText{"hi", "json:text"}},
      {"json string document", OF::Json, R"("answer")", FinalText{"answer", "json:string"}},
      {"json blank string document falls through", OF::Json, R"("  ")", std::nullopt},
      {"json opencode parts", OF::Json,
       "{\"part\":{\"type\":\"text\",\"text\":\"one\"}}\n{\"part\":{\"type\":\"tool\"}}\n"
       "{\"part\":{\"type\":\"text\",\"text\":\"two\"}}",
       FinalText{"one\ntwo", "json:opencode-parts"}},
      {"json codex agent messages: the last", OF::Json,
       "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"a\"}}\n"
       "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"b\"}}\n"
       "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"c\"}}\n",
       FinalText{"c", "json:codex-agent-message"}},
      {"json content blocks of an array document", OF::Json,
       R"([{"type":"assistant","message":{"content":[{"type":"text","text":"x"},{"type":"text","text":"y"}]}}])",
       FinalText{"x\ny", "content-blocks:text"}},
      {"json prose", OF::Json, "just prose\nmore prose", std::nullopt},
      {"stream result wins over blocks", OF::StreamJson,
       "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"draft\"}]}}"
       "\n"
       "{\"type\":\"result\",\"result\":\"final\"}",
       FinalText{"final", "stream-json:result"}},
      {"stream content blocks without result", OF::StreamJson,
       "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"a\"}]}}\n"
       "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"b\"}]}}",
       FinalText{"b", "content-blocks:text"}},
      {"stream message member", OF::StreamJson, "{\"type\":\"x\",\"message\":\"hello\"}",
       FinalText{"hello", "stream-json:message"}},
      {"stream prose", OF::StreamJson, "prose only", std::nullopt},
      {"content must be an array when message has it", OF::StreamJson,
       R"({"message":{"content":"str"},"content":[{"type":"text","text":"no"}]})", std::nullopt},
      // A line that says it is an error is no answer; the answer is the last turn's.
      {"json error document", OF::Json, R"({"type":"result","is_error":true,"result":"boom"})",
       std::nullopt},
      {"stream error result after a draft", OF::StreamJson,
       "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":"
       "\"Half of it\"}]}}\n{\"type\":\"result\",\"is_error\":true,\"result\":\"API Error: "
       "529\"}",
       FinalText{"Half of it", "content-blocks:text"}},
      {"stream: a redirected turn that failed answered nothing", OF::StreamJson,
       "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":"
       "\"working\"}]}}\n{\"type\":\"result\",\"result\":\"interrupted\"}\n"
       "{\"type\":\"result\",\"is_error\":true,\"api_error_status\":529,\"result\":\"API "
       "Error: 529\"}",
       std::nullopt},
      {"stream: the last turn's blocks, not an earlier result", OF::StreamJson,
       "{\"type\":\"result\",\"result\":\"first\"}\n{\"type\":\"assistant\",\"message\":"
       "{\"content\":[{\"type\":\"text\",\"text\":\"second\"}]}}\n{\"type\":\"result\","
       "\"result\":\" \"}",
       FinalText{"second", "content-blocks:text"}},
      // An interrupt that reached claude after it answered: the part it aborted said nothing.
      {"stream: an aborted part that said nothing keeps the answer before it", OF::StreamJson,
       "{\"type\":\"result\",\"result\":\"first\"}\n{\"type\":\"user\",\"message\":{"
       "\"content\":[{\"type\":\"text\",\"text\":\"[Request interrupted by user]\"}]}}\n"
       "{\"type\":\"result\",\"is_error\":true,\"subtype\":\"error_during_execution\","
       "\"terminal_reason\":\"aborted_streaming\"}",
       FinalText{"first", "stream-json:result"}},
      // Only an answer given whole stands: a part cut short or failed answered nothing, and a
      // part that worked before it was aborted is the turn's last.
      {"stream: an aborted part after a part cut short answered nothing", OF::StreamJson,
       "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":"
       "\"cut1\"}]}}\n{\"type\":\"result\",\"is_error\":true,\"terminal_reason\":"
       "\"aborted_streaming\"}\n{\"type\":\"result\",\"is_error\":true,\"terminal_reason\":"
       "\"aborted_streaming\"}",
       std::nullopt},
      {"stream: an aborted part after a failed one answered nothing", OF::StreamJson,
       "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":"
       "\"thinking\"}]}}\n{\"type\":\"result\",\"is_error\":true,\"terminal_reason\":"
       "\"api_error\"}\n{\"type\":\"result\",\"is_error\":true,\"terminal_reason\":"
       "\"aborted_streaming\"}",
       std::nullopt},
      {"stream: an aborted part that worked is the turn's last", OF::StreamJson,
       "{\"type\":\"result\",\"result\":\"first\"}\n{\"type\":\"assistant\",\"message\":{"
       "\"content\":[{\"type\":\"tool_use\",\"name\":\"Bash\"}]}}\n{\"type\":\"result\","
       "\"is_error\":true,\"terminal_reason\":\"aborted_streaming\"}",
       std::nullopt},
      {"stream: an aborted part's own words are its answer", OF::StreamJson,
       "{\"type\":\"result\",\"result\":\"first\"}\n{\"type\":\"assistant\",\"aborted\":true,"
       "\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"cut\"}]}}\n"
       "{\"type\":\"result\",\"is_error\":true,\"terminal_reason\":\"aborted_streaming\"}",
       FinalText{"cut", "content-blocks:text"}},
      {"stream: a turn cut short after an answered one", OF::StreamJson,
       "{\"type\":\"result\",\"result\":\"first\"}\n{\"type\":\"assistant\",\"message\":"
       "{\"content\":[{\"type\":\"text\",\"text\":\"partial\"}]}}",
       FinalText{"partial", "content-blocks:text"}},
  };
  // The row is taken by reference, so the expected strings are not copied for each pass.
  for (const FinalTextCase& row : rows) {
    // The trace lasts for one pass of the loop, so a failure is reported with the name of its own
    // row only.
    SCOPED_TRACE(row.name);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch. Comparing the
    // optionals covers presence, text and source at once, so a right answer found by the wrong
    // rule still fails.
    EXPECT_EQ(extract_final_text(row.stdout_text, row.format), row.expected);
  }
}

}  // namespace
}  // namespace bridlewick
