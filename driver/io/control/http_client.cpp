// The loopback HTTP client: socket setup, the fixed request head and the bounded answer read.
// Hand-written once here because the exact request head, the framing leniencies and the
// error texts of the harness-server protocol are not what a packaged client produces.
#include "driver/io/control/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/error/try.hpp"
#include "base/fs/fd_io.hpp"
#include "base/json/json.hpp"
#include "base/json/json_writer.hpp"
#include "base/text/utf8.hpp"
#include "driver/domain/control/http_framing.hpp"

namespace bridlewick {

namespace {

using Kind = ControlIoError::Kind;

timeval to_timeval(std::chrono::nanoseconds timeout) {
  // Microseconds are split into the two fields: 1500 ms gives tv_sec 1 and tv_usec 500000. A zero
  // timeval would mean no timeout at all to the socket, so anything under a microsecond, such as
  // 500 ns, becomes 1 microsecond.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(micros / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(micros % 1000000);
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
  return tv;
}

ControlIoError cut_short(const ControlIoError& cause) {
  // Keeps the cause's kind, so callers that branch on it still can.
  return ControlIoError::of(cause.kind, "the control server's answer was cut short: " + cause.text);
}

// How long one look for a stoppable exchange's answer may block before the stop is seen.
constexpr std::chrono::milliseconds kStopSlice{50};

// Waits for the answer's next bytes in slices, for at most `timeout`, as the socket's own
// timeout would: false when the stop came first. Nothing to read by the end is left for the
// read to report as the socket's timeout.
bool await_answer(int fd, std::chrono::nanoseconds timeout,
                  const std::function<bool()>& stop_requested) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Asked before every slice, so a stop is noticed after at most about 50 ms of waiting, and one
    // requested beforehand is seen without polling. With 120 ms left and no data, the slices are
    // 50, 50 and about 20 ms.
    if (stop_requested()) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    pollfd one{fd, POLLIN, 0};
    const int ready = ::poll(&one, 1, static_cast<int>(std::min(left, kStopSlice).count()));
    // A hangup or socket error also makes poll return above zero; returning true lets the
    // following recv report it. Only an interrupted poll or an empty slice loops.
    if (ready > 0 || (ready < 0 && errno != EINTR)) return true;
  }
}

}  // namespace

std::string_view http_method_word(HttpMethod method) {
  return method == HttpMethod::Get ? "GET" : "POST";
}

HttpRequest build_http_request(HttpMethod method, std::string path, const base::Json* body) {
  HttpRequest request{method, std::move(path), std::nullopt};
  // A null pointer means no body, which is then sent with Content-Length 0; a JSON null value
  // would be sent as text.
  if (body != nullptr) request.body = base::to_compact_json(*body);
  return request;
}

std::string render_http_request(const ServerAddress& address, const HttpRequest& request) {
  std::string host = "localhost";
  if (const auto* tcp = std::get_if<TcpAddress>(&address))
    host = fmt::format("127.0.0.1:{}", tcp->port);
  const std::string_view body = request.body ? std::string_view(*request.body) : std::string_view();
  std::string out = fmt::format(
      "{} {} HTTP/1.1\r\nHost: {}\r\nAccept: text/event-stream, application/json\r\nContent-Type: "
      "application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      http_method_word(request.method), request.path, host, body.size());
  out.append(body);
  return out;
}

ControlIoResult<base::UniqueFd> connect_control_server(const ServerAddress& address,
                                                       std::chrono::nanoseconds timeout) {
  base::UniqueFd fd;
  if (const auto* tcp = std::get_if<TcpAddress>(&address)) {
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(ControlIoError::from_errno(errno));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(tcp->port);
    // The address contributes only its port; the host is fixed to loopback.
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (base::retry_on_eintr([&] {
          return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin);
        }) != 0)
      return std::unexpected(ControlIoError::from_errno(errno));
  } else if (const auto* unix_socket = std::get_if<UnixSocketAddress>(&address)) {
    sockaddr_un sun{};
    // A NUL inside the path would end the address early, and a leading one would select Linux's
    // abstract namespace. The size test keeps one byte for the terminator, which the zeroed struct
    // already holds.
    if (unix_socket->path.find('\0') != std::string::npos ||
        unix_socket->path.size() >= sizeof sun.sun_path) {
      return std::unexpected(ControlIoError::of(
          Kind::InvalidInput,
          fmt::format("`{}` cannot be a unix-socket address", unix_socket->path)));
    }
    fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(ControlIoError::from_errno(errno));
    sun.sun_family = AF_UNIX;
    std::memcpy(sun.sun_path, unix_socket->path.data(), unix_socket->path.size());
    if (base::retry_on_eintr([&] {
          return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sun), sizeof sun);
        }) != 0)
      return std::unexpected(ControlIoError::from_errno(errno));
  } else {
    return std::unexpected(
        ControlIoError::of(Kind::InvalidInput, "a stdio server is not reached over HTTP"));
  }
  const timeval tv = to_timeval(timeout);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return std::unexpected(ControlIoError::from_errno(errno));
  }
  return fd;
}

ControlIoResult<void> write_http_request(int fd, const ServerAddress& address,
                                         const HttpRequest& request) {
  const std::string bytes = render_http_request(address, request);
  std::string_view rest = bytes;
  while (!rest.empty()) {
    // send may take only part of the request: of 300 bytes it might accept 200, leaving 100 for
    // the next pass. MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE
    // that could end the process.
    const ssize_t n =
        base::retry_on_eintr([&] { return ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL); });
    if (n < 0) return std::unexpected(ControlIoError::from_errno(errno));
    // Without this, a send that accepts nothing would leave rest unchanged and the loop would not
    // end.
    if (n == 0)
      return std::unexpected(ControlIoError::of(Kind::Other, "failed to write whole buffer"));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

ControlIoResult<HttpResponse> http_exchange(const ServerEndpoint& endpoint,
                                            const HttpRequest& request,
                                            const std::function<bool()>& stop_requested) {
  auto fd = BASE_TRY(connect_control_server(endpoint.address, endpoint.timeout));
  BASE_TRY_VOID(write_http_request(fd.get(), endpoint.address, request));

  // Collects bytes until the whole head has arrived, since it may be split over several reads.
  // Once head is set, later bytes go straight to the body.
  std::string head_buffer;
  std::optional<ParsedHead> head;
  ChunkDecoder decoder;
  std::string body;
  auto unreadable = [](const std::string& why) {
    return std::unexpected(ControlIoError::of(
        Kind::InvalidData, "the control server's answer cannot be read: " + why));
  };
  // After each feed: the bounds first, then the framing.
  auto check_body = [&]() -> ControlIoResult<void> {
    // The size is tested before the framing, so an answer that breaks both rules is reported as
    // too large.
    if (decoder.overflow || body.size() > kHttpMaxBody) {
      return std::unexpected(ControlIoError::of(
          Kind::InvalidData,
          fmt::format(
              "the control server's answer passed the {} bytes a reader will hold without ending",
              kHttpMaxBody)));
    }
    if (decoder.bad_framing) return unreadable(broken_chunk_framing_text());
    return {};
  };
  auto is_chunked = [&] { return head && std::holds_alternative<FramingChunked>(head->framing); };
  char buffer[kHttpReadBlock];
  while (true) {
    // Completion is tested before waiting, so a body that came along with its head, or a declared
    // length of 0, needs no further read. Surplus bytes are dropped: with length 5 and 8 bytes
    // collected, the body is cut to 5.
    if (head) {
      if (is_chunked() && decoder.finished) break;
      if (const auto* length = std::get_if<FramingLength>(&head->framing);
          length && body.size() >= length->n) {
        body.resize(length->n);
        break;
      }
    }
    // With no stop function given, the slices are skipped and the socket's receive timeout alone
    // bounds the read.
    if (stop_requested && !await_answer(fd.get(), endpoint.timeout, stop_requested)) {
      return std::unexpected(ControlIoError::of(
          Kind::Stopped, fmt::format("{} {} was stopped before its answer came",
                                     http_method_word(request.method), request.path)));
    }
    const ssize_t n =
        base::retry_on_eintr([&] { return ::recv(fd.get(), buffer, sizeof buffer, 0); });
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Nothing came within the bound: the server did not answer, which is no answer cut short.
      return std::unexpected(ControlIoError::of(
          Kind::TimedOut,
          fmt::format(
              "the control server did not answer {} {} within {} ms",
              http_method_word(request.method), request.path,
              std::chrono::duration_cast<std::chrono::milliseconds>(endpoint.timeout).count())));
    }
    if (n < 0) return std::unexpected(cut_short(ControlIoError::from_errno(errno)));
    if (n == 0) {
      // What a close means depends on how far the answer got. Without a full head it was not HTTP;
      // with until-close framing it is the normal end; otherwise the declared length or the last
      // chunk is still outstanding, as a complete body would have left the loop above.
      if (!head) {
        return std::unexpected(ControlIoError::of(
            Kind::InvalidData,
            "the control server answered something that is not an HTTP response"));
      }
      if (std::holds_alternative<FramingUntilClose>(head->framing)) break;
      return std::unexpected(ControlIoError::of(Kind::UnexpectedEof,
                                                "the control server's answer was cut short: it "
                                                "closed before the body it declared had arrived"));
    }
    const std::string_view piece(buffer, static_cast<std::size_t>(n));
    if (!head) {
      head_buffer.append(piece);
      HeadParse parsed = parse_response_head(head_buffer);
      if (const auto* error = std::get_if<HeadError>(&parsed)) return unreadable(error->text());
      if (std::holds_alternative<HeadIncomplete>(parsed)) continue;
      // head has to be set before the next call, because is_chunked() reads it. Whatever follows
      // the head in the buffer is the start of the body: 300 bytes with a 180-byte head leave 120
      // to feed.
      head = std::get<ParsedHead>(parsed);
      feed_response_body(std::string_view(head_buffer).substr(head->head_length), is_chunked(),
                         decoder, body);
      head_buffer.clear();
    } else {
      feed_response_body(piece, is_chunked(), decoder, body);
    }
    BASE_TRY_VOID(check_body());
  }
  // Converted only once the body is complete, so a character split between two reads is joined
  // first. Invalid bytes do not fail the exchange.
  return HttpResponse{head->status, base::utf8_lossy(body)};
}

ControlIoResult<HttpResponse> strict_exchange(const ServerEndpoint& endpoint,
                                              const HttpRequest& request, std::string_view action,
                                              const std::function<bool()>& stop_requested) {
  auto response = http_exchange(endpoint, request, stop_requested);
  if (!response) return response;
  // Only 200 to 299 counts as success, so a 302 is an error here and is not followed. Failures of
  // the exchange itself pass through unchanged; a refused status becomes kind Other, with the
  // action, the request and the server's trimmed body in the text.
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(ControlIoError::of(
        Kind::Other, fmt::format("could not {} ({} {} answered {}): {}", action,
                                 http_method_word(request.method), request.path, response->status,
                                 base::trim_white_space(response->body))));
  }
  return response;
}

}  // namespace bridlewick
