/*
 * Feeds literal JSON texts to read_response_wire and checks what comes back: a ResponseWire
 * compared as a whole, or an error whose wording is pinned where a rule about the frame's content
 * was broken. Each table runs through one loop, and SCOPED_TRACE names the text that failed. The
 * last test leaves parsing aside and pins the fixed strings that belong to refusal reasons.
 */
#include "app/verbs/interrupt_request.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessaloom {
namespace {

TEST(ResponseWireTest, AcceptsValidFrames) {
  struct Case {
    const char* text;
    ResponseWire expected;
  };
  // Expected values list version, ok, error, reason, redirected and mechanism, in that order. A
  // missing or null error, reason or mechanism gives nullopt, and a missing redirected gives
  // false. Key order, surrounding whitespace and an unknown key such as extra make no difference.
  const Case cases[] = {
      {R"({"v":2,"ok":true,"mechanism":"codex-app-server"})",
       {2, true, std::nullopt, std::nullopt, false, "codex-app-server"}},
      {"\n {\"ok\":true,\"redirected\":true,\"mechanism\":\"crush-http\",\"v\":2} \n",
       {2, true, std::nullopt, std::nullopt, true, "crush-http"}},
      {R"({"v":2,"ok":true,"mechanism":"acp-cancel","error":null,"reason":null,"extra":[1,{"x":2}]})",
       {2, true, std::nullopt, std::nullopt, false, "acp-cancel"}},
      {R"({"v":2,"ok":false,"error":"no turn","reason":"no_active_turn","mechanism":null,"redirected":false})",
       {2, false, "no turn", bridlewick::RefusalReason::NoActiveTurn, false, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto frame = read_response_wire(c.text);
    // ASSERT stops the test here on a refusal, because the next line dereferences the result.
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ(*frame, c.expected);
  }
}

TEST(ResponseWireTest, RefusesBrokenFramesWithTheFirstBrokenInvariant) {
  struct Case {
    const char* text;
    const char* description;
  };
  // Some frames break several rules at once, which fixes the order of the checks. Version 3 with
  // ok false also lacks an error and a reason, yet only the version is reported. A refusal with
  // both a mechanism and redirected true is blamed for the mechanism.
  const Case cases[] = {
      {R"({"v":1,"ok":true,"mechanism":"acp-cancel"})",
       "unsupported control protocol version 1 (this bridlewick speaks v2)"},
      {R"({"v":3,"ok":false})",
       "unsupported control protocol version 3 (this bridlewick speaks v2)"},
      {R"({"v":2,"ok":false,"mechanism":"acp-cancel","redirected":true})",
       "a refused control frame must not carry a mechanism"},
      {R"({"v":2,"ok":false,"redirected":true,"error":"e","reason":"unsupported"})",
       "a refused control frame must not claim a redirection was delivered"},
      {R"({"v":2,"ok":false,"reason":"unsupported"})",
       "a refused control frame must carry an error"},
      {R"({"v":2,"ok":false,"error":"e"})", "a refused control frame must carry a reason"},
      {R"({"v":2,"ok":true,"mechanism":"acp-cancel","error":"e"})",
       "a successful control frame must not carry an error or a refusal reason"},
      {R"({"v":2,"ok":true,"reason":"not_running"})",
       "a successful control frame must not carry an error or a refusal reason"},
      {R"({"v":2,"ok":true})", "a successful control frame must carry a mechanism"},
      {R"({"v":2,"ok":true,"mechanism":"Acp-Cancel"})", "unknown control mechanism `Acp-Cancel`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto frame = read_response_wire(c.text);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error(), c.description);
  }
}

TEST(ResponseWireTest, RefusesWhatIsNotExactlyOneFrame) {
  // A second object, trailing text, a repeated or missing v, a non-boolean ok, an unlisted reason
  // word and a top-level array are refused like empty text.
  const char* cases[] = {
      "",
      "   ",
      R"({"v":2,"ok":true,"mechanism":"acp-cancel"}
{"v":2,"ok":true,"mechanism":"acp-cancel"})",
      R"({"v":2,"ok":true,"mechanism":"acp-cancel"} done)",
      R"({"v":2,"v":2,"ok":true,"mechanism":"acp-cancel"})",
      R"({"ok":true,"mechanism":"acp-cancel"})",
      R"({"v":2,"ok":"yes","mechanism":"acp-cancel"})",
      R"({"v":2,"ok":false,"error":"e","reason":"busy"})",
      R"([2,true])",
      "not json",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto frame = read_response_wire(text);
    ASSERT_FALSE(frame);
    // Only the presence of a message is checked, so its wording may change.
    EXPECT_FALSE(frame.error().empty());
  }
}

// The word is what a frame's reason key holds; the text is what NotDelivered carries.
TEST(ResponseWireTest, EachReasonHasItsWordAndText) {
  EXPECT_EQ(bridlewick::refusal_reason_word(bridlewick::RefusalReason::Unsupported), "unsupported");
  EXPECT_EQ(refusal_reason_text(bridlewick::RefusalReason::Unsupported),
            "the member's run has no out-of-band turn control to serve the request");
  EXPECT_EQ(bridlewick::refusal_reason_word(bridlewick::RefusalReason::NoActiveTurn),
            "no_active_turn");
  EXPECT_EQ(refusal_reason_text(bridlewick::RefusalReason::NoActiveTurn),
            "the member is between turns: its run is alive but nothing is in flight to redirect");
  EXPECT_EQ(bridlewick::refusal_reason_word(bridlewick::RefusalReason::NotRunning), "not_running");
  EXPECT_EQ(
      refusal_reason_text(bridlewick::RefusalReason::NotRunning),
      "nothing is listening on the member's control socket: its turn has ended, or its harness "
      "takes no interrupt while it runs (qwen never does, opencode only with `stream: false`)");
}

}  // namespace
}  // namespace tessaloom
