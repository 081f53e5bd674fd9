/*
 * Checks how read_provider_reply turns a provider's raw text into a typed payload, or into a
 * ProviderError that names the role and the place of the fault. The accepted helper hands back the
 * payload, so a test compares a whole value at once. The refusal helper checks the fixed parts of
 * the error and returns only the reader's own description between them. Records can come as a JSON
 * object read by key or as an array read by position.
 */
#include "judge/command/provider_reply.hpp"

#include <gtest/gtest.h>

#include "base/json/json_reader.hpp"
#include "base/text/utf8.hpp"

namespace vantorel {
namespace {

// A failed read is recorded with the text and its error, then a default Payload comes back so the
// calling test can go on. The check has to be EXPECT, because gtest's ASSERT macros need a
// function that returns void.
template <class Payload>
Payload accepted(std::string_view role, std::string_view text) {
  auto read = read_provider_reply<Payload>(role, text);
  EXPECT_TRUE(read) << text << "\n" << (read ? "" : fmt_provider_error(read.error()));
  return read ? *read : Payload{};
}

// The reader's description of a refusal, after checking the whole message around it.
template <class Payload>
std::string refusal(std::string_view role, std::string_view text) {
  auto read = read_provider_reply<Payload>(role, text);
  // The two fixed strings returned early match no expected description, so a reply that is read,
  // or one refused with another error alternative, still fails the caller's comparison.
  if (read) return "accepted";
  const auto* failure = std::get_if<ProviderError::Provider>(&read.error().value);
  if (failure == nullptr) return "not a provider error";
  EXPECT_EQ(failure->context, role);
  EXPECT_EQ(failure->kind, ProviderFailureKind::Protocol);
  EXPECT_TRUE(failure->unreadable);
  const std::string head = "provider response was not valid JSON for `" + std::string(role) + "`: ";
  // The echo in the message is the trimmed reply, so the tail has to be trimmed too: a reply
  // ending in a newline is echoed without it.
  const std::string tail = "; got: " + std::string(base::trim_white_space(text));
  // When either end differs, the whole message goes back, and the failed comparison then prints
  // what was really there.
  if (!failure->message.starts_with(head) || !failure->message.ends_with(tail)) {
    return failure->message;
  }
  return failure->message.substr(head.size(), failure->message.size() - head.size() - tail.size());
}

TEST(ProviderReply, JudgeValuesAndDefaults) {
  EXPECT_EQ(accepted<JudgePayload>("judge", R"({"value":true})"), (JudgePayload{true, "", {}}));
  EXPECT_EQ(accepted<JudgePayload>("judge", R"({"value":7})"), (JudgePayload{7.0, "", {}}));
  EXPECT_EQ(accepted<JudgePayload>(
                "judge", R"({"reason":"r","value":-2,"usage":{"input_tokens":3,"cost_usd":0.5}})"),
            (JudgePayload{-2.0, "r", Usage{3, std::nullopt, std::nullopt, std::nullopt, 0.5}}));
  // In array form the position stands for the key: value, reason, usage. The inner array fills
  // Usage the same way, with input_tokens 1 first and cost_usd 5.5 last.
  EXPECT_EQ(accepted<JudgePayload>("judge", R"([false,"r",[1,2,3,4,5.5]])"),
            (JudgePayload{false, "r", Usage{1, 2, 3, 4, 5.5}}));
}

TEST(ProviderReply, RecordsInBothFormsWithTheirDefaults) {
  // An array may stop early; the three fields after `completion` then keep their defaults.
  EXPECT_EQ(accepted<SupervisorPayload>("supervisor", "[true]"),
            (SupervisorPayload{true, std::nullopt, "", std::nullopt}));
  EXPECT_EQ(accepted<SupervisorPayload>("supervisor",
                                        R"({"completion":false,"message":null,"reason":"r"})"),
            (SupervisorPayload{false, std::nullopt, "r", std::nullopt}));
  EXPECT_EQ(accepted<UserPayload>("user", R"({"message":"m"})"),
            (UserPayload{"m", false, std::nullopt}));
  EXPECT_EQ(
      accepted<UserPayload>("user", R"(["m",true,{"output_tokens":2}])"),
      (UserPayload{"m", true, Usage{std::nullopt, 2, std::nullopt, std::nullopt, std::nullopt}}));
  // Newlines inside the string stay, since trimming touches only the ends of the reply. An empty
  // usage array gives a Usage with nothing set, which is not the same as no usage.
  EXPECT_EQ(accepted<AssessmentPayload>("assess", R"({"text":"\nfine\n","usage":[]})"),
            (AssessmentPayload{"\nfine\n", Usage{}}));

  // Usage null, absent, or holding only keys it does not name.
  EXPECT_EQ(accepted<RespondPayload>("respond", R"({"message":"m","usage":null})").usage,
            std::nullopt);
  EXPECT_EQ(accepted<RespondPayload>("respond", R"({"message":"m","usage":{"tokens":1}})").usage,
            Usage{});

  // Events: null or absent is none; an event without index is index 0; the array form nests.
  EXPECT_TRUE(
      accepted<RespondPayload>("respond", R"({"message":"m","events":null})").events.empty());
  EXPECT_EQ(
      accepted<RespondPayload>("respond", R"({"message":"m","done":true,"events":[{"kind":"k"}]})"),
      (RespondPayload{"m", true, std::nullopt, {ToolEvent{"k"}}}));
  // The expected event needs the same JSON value, so it is parsed apart; the ASSERT guards the
  // dereference of `input` below.
  auto input = base::parse_json(R"({"a":1})");
  ASSERT_TRUE(input);
  // The first event lists its six fields by position, the second uses keys; its null input and
  // unnamed `extra` leave it equal to a ToolEvent with only a kind.
  EXPECT_EQ(
      accepted<RespondPayload>("respond", R"(["m",false,null,[["k","n",{"a":1},"o",5,"id"],)"
                                          R"({"kind":"k2","input":null,"extra":{}}]])"),
      (RespondPayload{
          "m", false, std::nullopt, {ToolEvent{"k", "n", *input, "o", 5, "id"}, ToolEvent{"k2"}}}));

  // Keys it does not name are passed over at every level.
  EXPECT_EQ(accepted<UserPayload>("user", R"({"message":"m","extra":[1,{"x":2}]})").message, "m");
}

TEST(ProviderReply, TheReplyTextIsDecodedAndTrimmedFirst) {
  EXPECT_EQ(accepted<UserPayload>("user", "\n\n   {\"message\":\"m\"}  \n\t").message, "m");
  // Invalid UTF-8 is replaced before reading, so a string holding it still reads.
  EXPECT_EQ(accepted<UserPayload>("user",
                                  "{\"message\":\"a\xff"
                                  "b\"}")
                .message,
            "a\xef\xbf\xbd"
            "b");
  // Nothing is left after trimming, so the error carries the fixed no-output text in place of a
  // parser message.
  auto blank = read_provider_reply<UserPayload>("user", " \n\t\r\n");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(),
            ProviderError::unreadable_answer("user", std::string(kNoProviderOutput)));
}

TEST(ProviderReply, RefusalsSayWhatAndWhere) {
  // Columns count from 1. In `{"value":null}` the null fills columns 10 to 13, and the error gives
  // 13, its last character.
  EXPECT_EQ(refusal<JudgePayload>("judge", R"({"value":null})"),
            "data did not match any variant of untagged enum JudgeValue at line 1 column 13");
  EXPECT_EQ(refusal<JudgePayload>("judge", R"({"value":"yes"})"),
            "data did not match any variant of untagged enum JudgeValue at line 1 column 14");
  // A missing field is known only once the object ends, so the column is that of the closing
  // brace, 14.
  EXPECT_EQ(refusal<JudgePayload>("judge", R"({"reason":"r"})"),
            "missing field `value` at line 1 column 14");
  EXPECT_EQ(refusal<JudgePayload>("judge", "\"x\""),
            "invalid type: string \"x\", expected struct JudgePayload at line 1 column 3");
  EXPECT_EQ(refusal<UserPayload>("user", "[]"),
            "invalid length 0, expected struct UserPayload with 3 elements at line 1 column 2");
  EXPECT_EQ(refusal<JudgePayload>("judge", R"([true,"r",null,1])"),
            "invalid length 4, expected fewer elements in array at line 1 column 17");
  EXPECT_EQ(refusal<JudgePayload>("judge", R"({"value":true,"value":false})"),
            "duplicate field `value` at line 1 column 15");
  // Null passes for `message` but not for `reason`, although `[true]` shows that both may be left
  // out.
  EXPECT_EQ(refusal<SupervisorPayload>("supervisor", R"({"completion":false,"reason":null})"),
            "invalid type: null, expected a string at line 1 column 33");
  EXPECT_EQ(refusal<UserPayload>("user", R"({"message":"m","stop":null})"),
            "invalid type: null, expected a boolean at line 1 column 26");
  EXPECT_EQ(refusal<RespondPayload>(
                "respond", "{\"message\":\"m\",\n \"events\":[{\"kind\":\"k\",\"index\":-1}]}"),
            "invalid value: integer `-1`, expected u64 at line 2 column 33");
  EXPECT_EQ(refusal<RespondPayload>("respond", R"({"message":"m","usage":{"input_tokens":12.5}})"),
            "invalid type: floating point `12.5`, expected u64 at line 1 column 43");
  EXPECT_EQ(refusal<RespondPayload>("respond", R"({"message":"m","events":[{}]})"),
            "missing field `kind` at line 1 column 27");
  // A second object after the reply, echoed whole.
  EXPECT_EQ(refusal<UserPayload>("user", "{\"message\":\"a\"}\n{\"message\":\"b\"}\n"),
            "trailing characters at line 2 column 1");
  EXPECT_EQ(refusal<UserPayload>("user", "{\"message\":"),
            "EOF while parsing a value at line 1 column 12");
}

}  // namespace
}  // namespace vantorel
