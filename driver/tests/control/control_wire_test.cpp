// The control protocol's lines: request reading with its refusals, reply bytes and the reply
// frame's invariants; and the socket file's name under the address limit.
#include <gtest/gtest.h>

#include <string>

#include "driver/domain/control/control_wire.hpp"
#include "driver/domain/control/socket_name.hpp"

namespace bridlewick {
namespace {

// One request line with either its full refusal text or the input it should yield.
struct RequestCase {
  std::string line;
  std::string error;  // empty: accepted
  // Left out by rows without a redirection. A request whose `input` is missing and one whose
  // `input` is null both read as no input.
  std::optional<std::string> input = std::nullopt;
};

TEST(ControlRequest, ReadsOrRefusesEachForm) {
  // The two sides of the limit: 8192 characters pass and 8193 are refused.
  const std::string long_ok(8192, 'x');
  const std::string long_bad(8193, 'x');
  // Requests come as an object or as an array in the order version, verb, input. The column in a
  // refusal is where reading stopped: a missing `v` is noticed at the closing brace, column 20,
  // while a bad `input` is noticed at its closing quote. For the overlong one that is 35
  // characters up to and including the opening quote, plus 8193, plus 1, so 8229. Tab, newline and
  // carriage return are allowed as message text; the other control characters tried here, U+0007
  // and U+0086, are refused.
  const RequestCase cases[] = {
      {R"({"v":2,"verb":"interrupt"})", ""},
      {"  {\"v\":2,\"verb\":\"interrupt\",\"input\":\"go left\"}  ", "", "go left"},
      {R"({"v":2,"verb":{"interrupt":null},"input":null,"extra":[1]})", ""},
      {R"([2,"interrupt"])", ""},
      {R"([2,"interrupt","a\tb\nc\r"])", "", "a\tb\nc\r"},
      {"{\"v\":2,\"verb\":\"interrupt\",\"input\":\"" + long_ok + "\"}", "", long_ok},
      {"", "empty control request"},
      {" \n ", "empty control request"},
      {R"({"v":3,"verb":"interrupt"})",
       "unsupported control protocol version 3 (this bridlewick speaks v2)"},
      {R"({"verb":"interrupt"})",
       "malformed control request: missing field `v` at line 1 column 20"},
      {R"({"v":2,"v":2,"verb":"interrupt"})",
       "malformed control request: duplicate field `v` at line 1 column 10"},
      {R"({"v":2,"verb":"stop"})",
       "malformed control request: unknown variant `stop`, expected `interrupt` at line 1 column "
       "20"},
      {R"([2])",
       "malformed control request: invalid length 1, expected struct RequestWire with 3 elements "
       "at line 1 column 3"},
      {R"({"v":2,"verb":"interrupt","input":"   "})",
       "malformed control request: the interrupt's `input` is blank, so it redirects the turn at "
       "nothing (send the "
       "interrupt without `--input` to just stop it) at line 1 column 39"},
      {"{\"v\":2,\"verb\":\"interrupt\",\"input\":\"" + long_bad + "\"}",
       "malformed control request: the interrupt's `input` is 8193 characters, past the 8192 a "
       "redirection may carry "
       "at line 1 column 8229"},
      {R"({"v":2,"verb":"interrupt","input":"ring\u0007"})",
       "malformed control request: the interrupt's `input` carries the control character U+0007, "
       "which is not "
       "message text at line 1 column 46"},
      {R"({"v":2,"verb":"interrupt","input":"\u0086"})",
       "malformed control request: the interrupt's `input` carries the control character U+0086, "
       "which is not "
       "message text at line 1 column 42"},
      {R"({"v":2,"verb":"interrupt"} x)",
       "malformed control request: trailing characters at line 1 column 28"},
  };
  for (const auto& c : cases) {
    auto request = parse_control_request(c.line);
    if (c.error.empty()) {
      // The streamed `error()` is evaluated only when the check fails, so it is not touched on an
      // accepted request.
      ASSERT_TRUE(request.has_value()) << c.line << ": " << request.error();
      EXPECT_EQ(request->input, c.input) << c.line;
    } else {
      ASSERT_FALSE(request.has_value()) << c.line;
      EXPECT_EQ(request.error(), c.error) << c.line;
    }
  }
}

// Whole strings are compared, so the order of keys, the lack of spaces and the closing newline are
// all fixed here.
TEST(ControlReply, WritesKeysInWireOrder) {
  EXPECT_EQ(write_control_reply(InterruptServed{ControlMechanism::AcpCancel, true}),
            "{\"v\":2,\"ok\":true,\"mechanism\":\"acp-cancel\",\"redirected\":true}\n");
  // A false `redirected` is left out of the frame, not written as `false`.
  EXPECT_EQ(write_control_reply(InterruptServed{ControlMechanism::ClaudeControlRequest, false}),
            "{\"v\":2,\"ok\":true,\"mechanism\":\"claude-control-request\"}\n");
  EXPECT_EQ(write_control_reply(InterruptRefused{"say \"no\"", RefusalReason::NoActiveTurn}),
            "{\"v\":2,\"ok\":false,\"error\":\"say \\\"no\\\"\",\"reason\":\"no_active_turn\"}\n");
  EXPECT_EQ(write_control_request(RequestWire{2, "x"}),
            "{\"v\":2,\"verb\":\"interrupt\",\"input\":\"x\"}\n");
}

// A refused frame needs an error and a reason and may hold neither a mechanism nor a delivered
// redirection; a successful one needs a mechanism and may hold neither error nor reason. Each row
// breaks one rule of an otherwise readable frame.
TEST(ControlReply, ReadingChecksTheFrameInvariants) {
  const std::pair<std::string, std::string> broken[] = {
      {R"({"v":1,"ok":true,"mechanism":"acp-cancel"})",
       "unsupported control protocol version 1 (this bridlewick speaks v2)"},
      {R"({"v":2,"ok":false,"mechanism":"acp-cancel","error":"e","reason":"not_running"})",
       "a refused control frame must not carry a mechanism"},
      {R"({"v":2,"ok":false,"redirected":true,"error":"e","reason":"not_running"})",
       "a refused control frame must not claim a redirection was delivered"},
      {R"({"v":2,"ok":false,"reason":"not_running"})",
       "a refused control frame must carry an error"},
      {R"({"v":2,"ok":false,"error":"e"})", "a refused control frame must carry a reason"},
      {R"({"v":2,"ok":true,"mechanism":"acp-cancel","error":"e"})",
       "a successful control frame must not carry an error or a refusal reason"},
      {R"({"v":2,"ok":true})", "a successful control frame must carry a mechanism"},
      {R"({"v":2,"ok":true,"mechanism":"telepathy"})", "unknown control mechanism `telepathy`"},
  };
  for (const auto& [text, error] : broken) {
    auto reply = parse_control_reply(text);
    ASSERT_FALSE(reply.has_value()) << text;
    EXPECT_EQ(reply.error(), error);
  }
  // Reading does not depend on the order of keys, unlike the fixed order of writing, and a null
  // `error` counts as absent, so it does not break the rule for successful frames.
  auto served = parse_control_reply(
      R"({"ok":true,"mechanism":"crush-http","v":2,"redirected":true,"error":null})");
  ASSERT_TRUE(served.has_value()) << served.error();
  EXPECT_EQ(std::get<InterruptServed>(*served),
            (InterruptServed{ControlMechanism::CrushHttp, true}));
}

TEST(SocketName, FitsShortensOrRefuses) {
  // With no bytes to mix in, FNV-1a returns its 64-bit offset basis, which pins the starting
  // constant.
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(shorten_socket_name("Review Loop", 100), "review-loop.sock");
  // Letter case and runs of separators vanish in the slug, so differently typed session names can
  // lead to the same socket.
  EXPECT_EQ(shorten_socket_name("review loop", 100), shorten_socket_name("Review--Loop", 100));
  // Hashed from the slug with its hyphen, not from the typed name with its space; the expected
  // names below hold only if the code does the same.
  const std::string hash = socket_hash_digits("abcdefghij-klmnopqrstuvwxyz");
  // Budget 30 keeps 12 characters of the slug; the prefix drops a trailing "-".
  auto name = shorten_socket_name("abcdefghij klmnopqrstuvwxyz", 30).value();
  ASSERT_TRUE(name);
  // The slug has 26 characters, and `.sock` would make 31, one over the budget. The shortened form
  // spends it all: 12 of slug, a hyphen, 12 hash digits and 5 for `.sock`.
  EXPECT_EQ(*name, "abcdefghij-" + std::string("k") + "-" + hash + ".sock");
  EXPECT_LE(name->size(), 30u);
  // One less leaves 11 characters of slug, `abcdefghij-`. Its final hyphen is dropped before the
  // joining one is added, so the name has 28 characters and no double hyphen.
  auto trailing = shorten_socket_name("abcdefghij klmnopqrstuvwxyz", 29).value();
  EXPECT_EQ(*trailing, "abcdefghij-" + hash + ".sock");
  // The hash and `.sock` alone take 17 characters, the smallest budget that works. At 16 there is
  // no name at all, since a cut hash is not offered.
  EXPECT_EQ(shorten_socket_name("abcdefghij klmnopqrstuvwxyz", 17), hash + ".sock");
  EXPECT_EQ(shorten_socket_name("abcdefghij klmnopqrstuvwxyz", 16), std::nullopt);

  // The folder has 86 characters, `/control/` adds 9 and the shortest name 17, which makes 112. A
  // Unix socket address on Linux holds 108 bytes, so even shortening cannot help, and the result
  // says so through `fits`.
  const std::filesystem::path deep = "/" + std::string(85, 'd');
  auto refused = control_socket_path(deep, "a-very-long-session-name-here").value();
  EXPECT_FALSE(refused.fits);
  EXPECT_TRUE(control_socket_path("/tmp/s", "x").value().fits);
  EXPECT_EQ(control_socket_path("/tmp/s", "x").value().path, "/tmp/s/control/x.sock");
}

}  // namespace
}  // namespace bridlewick
