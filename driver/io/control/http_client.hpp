#pragma once

// The loopback HTTP/1.1 client that talks to a harness server: one request per connection,
// no TLS, proxy, redirects, keep-alive or compression. Written here on POSIX sockets because
// no packaged HTTP library sends this exact request head and keeps these leniencies and texts.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs/unique_fd.hpp"
#include "base/json/json_fwd.hpp"
#include "driver/domain/control/control_io_error.hpp"
#include "driver/domain/control/http_request.hpp"
#include "driver/domain/control/server_address.hpp"

namespace bridlewick {

struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;  // UTF-8, invalid sequences replaced
};

std::string_view http_method_word(HttpMethod method);

// The body is the value written as compact JSON.
HttpRequest build_http_request(HttpMethod method, std::string path, const base::Json* body);

// The exact head and body bytes of a request to `address`.
std::string render_http_request(const ServerAddress& address, const HttpRequest& request);

// A connected stream socket (close-on-exec) with read and write timeouts set.
ControlIoResult<base::UniqueFd> connect_control_server(const ServerAddress& address,
                                                       std::chrono::nanoseconds timeout);

ControlIoResult<void> write_http_request(int fd, const ServerAddress& address,
                                         const HttpRequest& request);

// Connect, write, read the whole answer, close. Any status is a success here. With
// `stop_requested`, the wait for the answer ends as soon as it says so (Kind::Stopped).
ControlIoResult<HttpResponse> http_exchange(const ServerEndpoint& endpoint,
                                            const HttpRequest& request,
                                            const std::function<bool()>& stop_requested = {});

// As http_exchange, and a status outside 200..299 is the error
// "could not {action} ({method} {path} answered {status}): {trimmed body}".
ControlIoResult<HttpResponse> strict_exchange(const ServerEndpoint& endpoint,
                                              const HttpRequest& request, std::string_view action,
                                              const std::function<bool()>& stop_requested = {});

}  // namespace bridlewick
