// Interrupting and opening sessions on a harness server over the loopback HTTP client.
#include "driver/io/control/server_exchanges.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/error/try.hpp"
#include "base/fs/fd_io.hpp"
#include "base/text/utf8.hpp"
#include "driver/domain/runner/launch_checks.hpp"
#include "driver/domain/control/http_framing.hpp"
#include "driver/io/control/http_client.hpp"

namespace bridlewick {

namespace {

using Kind = ControlIoError::Kind;
// Goes into the endpoint built by open_server_session. The returned ServerSession keeps that
// endpoint, so a later post_server_interrupt is sent with the same limit.
constexpr std::chrono::seconds kSessionExchangeTimeout{60};
// How long one look for the folder's answer may block before the stop and the bound are seen.
constexpr std::chrono::milliseconds kLocationSlice{50};

std::string trimmed(const std::string& body) {
  return std::string(base::trim_white_space(body));
}

}  // namespace

// A transport failure returns through BASE_TRY with its own error. Only an answer that did arrive
// with a status outside 200..299 becomes the refusal, with the server's trimmed body as the
// reason.
ControlIoResult<void> post_server_interrupt(const ServerSession& session) {
  auto response = BASE_TRY(http_exchange(session.endpoint, interrupt_request(session.handle)));
  if (response.status < 200 || response.status > 299) {
    return std::unexpected(ControlIoError::of(
        Kind::Other, fmt::format("the control server refused the interrupt ({}): {}",
                                 response.status, trimmed(response.body))));
  }
  return {};
}

// Connects, writes the request, then reads only until the answer's head can be parsed. `bound`
// limits the connect and is then counted afresh for the answer, from the moment the request has
// been written.
ControlIoResult<LocationRead> load_server_location(const ServerAddress& address,
                                                   std::string_view working_directory,
                                                   std::chrono::nanoseconds bound,
                                                   const std::function<bool()>& stop_requested) {
  const HttpRequest request = location_request(working_directory);
  auto fd = BASE_TRY(connect_control_server(address, bound));
  BASE_TRY_VOID(write_http_request(fd.get(), address, request));
  // Only the answer's status counts, and the wait for it is the run's: a stop or the bound ends
  // it in a slice, where a blocking read would hold the turn for as long as the server is silent.
  const auto until = std::chrono::steady_clock::now() + bound;
  // Kept across reads, because a head may arrive in several pieces and each parse starts again
  // from its first byte.
  std::string head;
  char buffer[kHttpReadBlock];
  while (true) {
    // Looked at before the deadline, so a stop that coincides with the end of the bound is
    // Stopped, not an error. An empty function means that no stop can come.
    if (stop_requested && stop_requested()) return LocationRead::Stopped;
    // The cast drops fractions: with 0.4 ms left the count is 0 and the wait ends here, so poll is
    // never called with a zero or negative timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return std::unexpected(ControlIoError::of(
          Kind::TimedOut,
          fmt::format("{} {} had no answer within {} ms", http_method_word(request.method),
                      request.path,
                      std::chrono::duration_cast<std::chrono::milliseconds>(bound).count())));
    }
    pollfd one{fd.get(), POLLIN, 0};
    // The shorter of the two limits wins: with 120 ms left and a silent server, the looks last
    // about 50, 50 and 20 ms.
    const int ready = ::poll(&one, 1, static_cast<int>(std::min(left, kLocationSlice).count()));
    // Nothing to read yet, or a signal (the run's stop) cut the look short.
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    // Also reached when poll failed for a reason other than a signal.
    const ssize_t n =
        base::retry_on_eintr([&] { return ::recv(fd.get(), buffer, sizeof buffer, 0); });
    // Readiness can prove false on a non-blocking socket; going round again checks the stop and
    // the deadline first.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return std::unexpected(ControlIoError::from_errno(errno));
    if (n == 0) {
      return std::unexpected(ControlIoError::of(
          Kind::UnexpectedEof, fmt::format("{} {} was closed before its answer's head",
                                           http_method_word(request.method), request.path)));
    }
    head.append(buffer, static_cast<std::size_t>(n));
    // A head that is still incomplete matches neither branch below, and the loop reads on.
    const HeadParse parsed = parse_response_head(head);
    if (const auto* error = std::get_if<HeadError>(&parsed)) {
      return std::unexpected(ControlIoError::of(
          Kind::InvalidData, "the control server's answer cannot be read: " + error->text()));
    }
    if (const auto* done = std::get_if<ParsedHead>(&parsed)) {
      if (done->status >= 200 && done->status <= 299) return LocationRead::Read;
      return std::unexpected(ControlIoError::of(
          Kind::Other, fmt::format("{} {} answered {}", http_method_word(request.method),
                                   request.path, done->status)));
    }
  }
}

// The session API needs one exchange. The other route needs up to three in strict order, each
// using an id from the one before; the first failure ends the opening with its error.
ControlIoResult<ServerSession> open_server_session(
    ServerApi api, const ServerAddress& address, std::string_view working_directory,
    bool stops_for_approval, std::string_view client_id,
    const std::optional<std::pair<std::string, std::string>>& provider_model,
    const std::function<bool()>& stop_requested) {
  const ServerEndpoint endpoint{address, kSessionExchangeTimeout};
  auto no_id = [](const char* what, const std::string& body) {
    return std::unexpected(
        ControlIoError::of(Kind::InvalidData, fmt::format("{}: {}", what, trimmed(body))));
  };
  // This route uses neither `client_id` nor `stops_for_approval`.
  if (api == ServerApi::Session) {
    auto opened = BASE_TRY(strict_exchange(
        endpoint, open_session_request(api, working_directory, provider_model, {}, false),
        "open the control session", stop_requested));
    auto id = session_id_from_answer(opened.body);
    if (!id) return no_id("the control server answered no usable id", opened.body);
    return ServerSession{endpoint, SessionHandle{*id}};
  }
  // Checked before the first exchange, so an unusable id fails with InvalidInput and leaves no
  // workspace opened.
  auto checked = check_client_id(client_id);
  if (!checked) return std::unexpected(ControlIoError::of(Kind::InvalidInput, checked.error()));
  const bool yolo = !stops_for_approval;
  auto opened = BASE_TRY(strict_exchange(
      endpoint, open_session_request(api, working_directory, std::nullopt, client_id, yolo),
      "open the control session", stop_requested));
  auto workspace_id = session_id_from_answer(opened.body);
  if (!workspace_id) return no_id("the control server answered no usable id", opened.body);
  // The session id stays empty until the create request, which needs only the workspace and
  // client, has been answered.
  WorkspaceHandle handle{*workspace_id, {}, std::string(client_id)};
  auto created = BASE_TRY(strict_exchange(endpoint, create_session_request(handle),
                                          "create the control session", stop_requested));
  auto session_id = session_id_from_answer(created.body);
  if (!session_id) return no_id("the control server created no usable session", created.body);
  handle.session_id = *session_id;
  // Done before the session is handed back, so no caller can prompt it before the posture is set;
  // a failure here fails the whole opening.
  if (yolo) {
    BASE_TRY_VOID(strict_exchange(endpoint, skip_permissions_request(handle),
                                  "set the permission posture", stop_requested));
  }
  return ServerSession{endpoint, std::move(handle)};
}

}  // namespace bridlewick
