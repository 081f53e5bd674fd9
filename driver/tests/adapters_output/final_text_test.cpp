// The final text and its source per output format.
#include <gtest/gtest.h>

#include "driver/domain/adapters/output/final_text.hpp"
#include "base/json/json.hpp"

namespace bridlewick {
namespace {

using OF = OutputFormat;

struct FinalTextCase {
  const char* name;
  OF format;
  const char* stdout_text;
  std::optional<FinalText> expected;
};

TEST(FinalText, EachFormatsRules) {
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
  };
  for (const FinalTextCase& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(extract_final_text(row.stdout_text, row.format), row.expected);
  }
}

}  // namespace
}  // namespace bridlewick
