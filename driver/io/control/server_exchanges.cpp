// Interrupting and opening sessions on a harness server over the loopback HTTP client.
#include "driver/io/control/server_exchanges.hpp"

#include <fmt/format.h>

#include "base/error/try.hpp"
#include "base/text/utf8.hpp"
#include "driver/domain/runner/launch_checks.hpp"
#include "driver/io/control/http_client.hpp"

namespace bridlewick {

namespace {

using Kind = ControlIoError::Kind;
constexpr std::chrono::seconds kSessionExchangeTimeout{60};

std::string trimmed(const std::string& body) {
  return std::string(base::trim_white_space(body));
}

}  // namespace

ControlIoResult<void> post_server_interrupt(const ServerSession& session) {
  auto response = BASE_TRY(http_exchange(session.endpoint, interrupt_request(session.handle)));
  if (response.status < 200 || response.status > 299) {
    return std::unexpected(ControlIoError::of(
        Kind::Other, fmt::format("the control server refused the interrupt ({}): {}",
                                 response.status, trimmed(response.body))));
  }
  return {};
}

ControlIoResult<void> load_server_location(const ServerAddress& address,
                                           std::string_view working_directory) {
  BASE_TRY_VOID(strict_exchange(ServerEndpoint{address, kSessionExchangeTimeout},
                                location_request(working_directory), "read the turn's folder"));
  return {};
}

ControlIoResult<ServerSession> open_server_session(
    ServerApi api, const ServerAddress& address, std::string_view working_directory,
    bool stops_for_approval, std::string_view client_id,
    const std::optional<std::pair<std::string, std::string>>& provider_model) {
  const ServerEndpoint endpoint{address, kSessionExchangeTimeout};
  auto no_id = [](const char* what, const std::string& body) {
    return std::unexpected(
        ControlIoError::of(Kind::InvalidData, fmt::format("{}: {}", what, trimmed(body))));
  };
  if (api == ServerApi::Session) {
    auto opened = BASE_TRY(strict_exchange(
        endpoint, open_session_request(api, working_directory, provider_model, {}, false),
        "open the control session"));
    auto id = session_id_from_answer(opened.body);
    if (!id) return no_id("the control server answered no usable id", opened.body);
    return ServerSession{endpoint, SessionHandle{*id}};
  }
  auto checked = check_client_id(client_id);
  if (!checked) return std::unexpected(ControlIoError::of(Kind::InvalidInput, checked.error()));
  const bool yolo = !stops_for_approval;
  auto opened = BASE_TRY(strict_exchange(
      endpoint, open_session_request(api, working_directory, std::nullopt, client_id, yolo),
      "open the control session"));
  auto workspace_id = session_id_from_answer(opened.body);
  if (!workspace_id) return no_id("the control server answered no usable id", opened.body);
  WorkspaceHandle handle{*workspace_id, {}, std::string(client_id)};
  auto created = BASE_TRY(
      strict_exchange(endpoint, create_session_request(handle), "create the control session"));
  auto session_id = session_id_from_answer(created.body);
  if (!session_id) return no_id("the control server created no usable session", created.body);
  handle.session_id = *session_id;
  if (yolo) {
    BASE_TRY_VOID(
        strict_exchange(endpoint, skip_permissions_request(handle), "set the permission posture"));
  }
  return ServerSession{endpoint, std::move(handle)};
}

}  // namespace bridlewick
