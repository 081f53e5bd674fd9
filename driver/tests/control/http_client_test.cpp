// The loopback HTTP client against a misbehaving responder: exact request bytes, framing,
// bounds and every error text.
#include <gtest/gtest.h>

#include <unistd.h>

#include "base/json/json.hpp"
#include "base/testing/temp_dir.hpp"
#include "driver/io/control/http_client.hpp"
#include "driver/testing/loopback_http_server.hpp"

namespace bridlewick {
namespace {

using testing::LoopbackHttpServer;
using testing::ScriptedAnswer;

// Plays one raw answer from a fresh server and folds the outcome into one string: `ok`, status and
// body for a readable response, otherwise the error text. `byte_at_a_time` sends the answer in
// single bytes, so the reader meets every boundary split across reads.
std::string exchange_error(const std::string& answer, bool byte_at_a_time = false) {
  LoopbackHttpServer server([&](const testing::ReceivedRequest&) {
    return ScriptedAnswer{answer, byte_at_a_time};
  });
  auto response = http_exchange(ServerEndpoint{server.address(), std::chrono::seconds(5)},
                                HttpRequest{HttpMethod::Get, "/x", std::nullopt});
  if (response) return "ok " + std::to_string(response->status) + " " + response->body;
  return response.error().text;
}

TEST(HttpClient, SendsTheExactHeadAndReadsEachFraming) {
  LoopbackHttpServer server(
      [](const testing::ReceivedRequest&) { return testing::json_answer(200, "{\"id\":\"a\"}"); });
  // Written compactly this is `{"k":"v"}`, 9 bytes, which is the Content-Length expected in the
  // head below.
  const base::Json body = {{"k", "v"}};
  auto response = http_exchange(ServerEndpoint{server.address(), std::chrono::seconds(5)},
                                build_http_request(HttpMethod::Post, "/api/session?x=1", &body));
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->body, "{\"id\":\"a\"}");
  // The Host header must name the port the server really listens on, so it is taken from the
  // server and not written into the expected text.
  const auto port = std::get<TcpAddress>(server.address()).port;
  EXPECT_EQ(server.requests().at(0).head,
            "POST /api/session?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                "\r\nAccept: text/event-stream, application/json\r\nContent-Type: "
                "application/json\r\nContent-Length: "
                "9\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(server.requests().at(0).body, "{\"k\":\"v\"}");
  // A socket path has no host to name, so `localhost` stands in. The 40 characters cover the
  // request line (16 with its line end), the Host line (17) and `Accept:` (7).
  EXPECT_EQ(
      render_http_request(UnixSocketAddress{"/s"}, HttpRequest{HttpMethod::Get, "/", std::nullopt})
          .substr(0, 40),
      "GET / HTTP/1.1\r\nHost: localhost\r\nAccept:");

  // The body is empty, so the string ends in the space that follows the status.
  EXPECT_EQ(exchange_error("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"), "ok 204 ");
  // A repeated Content-Length is accepted when both values agree, and the bytes after the fifth
  // are dropped.
  EXPECT_EQ(exchange_error(
                "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello trailing"),
            "ok 200 hello");
  // With neither a length nor chunks declared, the closing of the connection ends the body.
  EXPECT_EQ(exchange_error("HTTP/1.1 200 OK\r\n\r\nuntil close"), "ok 200 until close");
  // Covers a capitalised coding name, a chunk extension (`;x`) to be ignored, and two chunks of 5
  // and 6 bytes joined into one body.
  EXPECT_EQ(exchange_error("HTTP/1.1 200 OK\r\nTransfer-Encoding: "
                           "Chunked\r\n\r\n5\r\nhello\r\n6;x\r\n world\r\n0\r\n\r\n",
                           true),
            "ok 200 hello world");
  // Each byte that is not valid UTF-8 becomes U+FFFD, three bytes long, while Content-Length still
  // counts the 3 raw bytes. A 404 is an ordinary response at this level.
  EXPECT_EQ(exchange_error("HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\n\xff\xfe!"),
            "ok 404 \xEF\xBF\xBD\xEF\xBF\xBD!");
}

TEST(HttpClient, ReportsEveryBrokenAnswer) {
  // Contradictory framing is refused instead of one header being chosen over the other. The two
  // large rows go one byte past their bounds: 65537 bytes without a blank line for the head, and
  // 8388609 bytes for a body that only the close would end.
  const std::pair<std::string, std::string> cases[] = {
      {"", "the control server answered something that is not an HTTP response"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
       "the control server's answer cannot be read: it declared two different Content-Length "
       "values (5 and 6)"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n",
       "the control server's answer cannot be read: it declared both Transfer-Encoding: chunked "
       "and Content-Length"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "the control server's answer cannot be read: it declared Transfer-Encoding: chunked and "
       "then sent something "
       "that is not chunk framing"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort",
       "the control server's answer was cut short: it closed before the body it declared had "
       "arrived"},
      {"HTTP/1.1 20 OK\r\n\r\n",
       "the control server's answer cannot be read: its first line is not an HTTP status line"},
      {std::string(65537, 'h'),
       "the control server's answer cannot be read: no blank line ended its head within 65536 "
       "bytes"},
      {"HTTP/1.1 200 OK\r\n\r\n" + std::string(8388609, 'b'),
       "the control server's answer passed the 8388608 bytes a reader will hold without ending"},
  };
  // Only the first 60 characters are printed, or a failure in the last row would put 8 MiB into
  // the log.
  for (const auto& [answer, error] : cases)
    EXPECT_EQ(exchange_error(answer), error) << answer.substr(0, 60);
}

TEST(HttpClient, StrictExchangeRefusesAStatusAndUnixSocketsWork) {
  // Declared before the server whose socket lies in it, so it is destroyed after that server and
  // the folder outlasts the socket's use.
  base::testing::TempDir dir{"http"};
  const std::string path = (dir.path() / "server.sock").string();
  LoopbackHttpServer server(
      [](const testing::ReceivedRequest&) { return testing::json_answer(409, "  busy \n"); }, path);
  // The strict form turns the 409 into an error. Its text joins the action given as the last
  // argument, the method and path, the status and the body with its outer whitespace trimmed, so `
  // busy \n` ends as `busy`.
  auto refused = strict_exchange(ServerEndpoint{server.address(), std::chrono::seconds(5)},
                                 HttpRequest{HttpMethod::Post, "/v1/workspaces", "{}"},
                                 "open the control session");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text,
            "could not open the control session (POST /v1/workspaces answered 409): busy");

  // A server that never answers: the read timeout bounds the wait.
  LoopbackHttpServer silent([](const testing::ReceivedRequest&) {
    // Sends nothing and keeps the connection open until the server is told to stop. Closing at
    // once would instead give the `not an HTTP response` error of the empty row above.
    return ScriptedAnswer{"", false, [](int, const std::atomic<bool>& stopping) {
                            while (!stopping)
                              std::this_thread::sleep_for(std::chrono::milliseconds(10));
                          }};
  });
  // The 200 ms given here come back in the error text below, along with the method and path.
  auto timed_out = http_exchange(ServerEndpoint{silent.address(), std::chrono::milliseconds(200)},
                                 HttpRequest{HttpMethod::Get, "/", std::nullopt});
  ASSERT_FALSE(timed_out);
  // Said as what it is: no answer, not one cut short ("Resource temporarily unavailable", before).
  EXPECT_EQ(timed_out.error().text, "the control server did not answer GET / within 200 ms");
  // The kind lets a caller tell a timeout from other failures without reading the text.
  EXPECT_EQ(timed_out.error().kind, ControlIoError::Kind::TimedOut);
  silent.stop();

  // No server in this test listens on that path. Only the failure itself is checked, not its
  // wording.
  auto nobody =
      http_exchange(ServerEndpoint{UnixSocketAddress{path + ".none"}, std::chrono::seconds(1)},
                    HttpRequest{HttpMethod::Get, "/", std::nullopt});
  EXPECT_FALSE(nobody);
}

}  // namespace
}  // namespace bridlewick
