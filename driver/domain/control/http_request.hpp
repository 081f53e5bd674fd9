#pragma once

// A request to a harness server and the endpoint it goes to, as the route builders make them
// and the HTTP client sends them.

#include <chrono>
#include <optional>
#include <string>

#include "driver/domain/control/server_address.hpp"

namespace bridlewick {

// A server and the timeout of every single read or write on a socket opened to it (never the
// whole exchange's deadline); never zero.
struct ServerEndpoint {
  ServerAddress address;
  std::chrono::nanoseconds timeout{std::chrono::seconds(60)};
  bool operator==(const ServerEndpoint&) const = default;
};

enum class HttpMethod { Get, Post };

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string path;  // the request target, query included
  std::optional<std::string> body;
  bool operator==(const HttpRequest&) const = default;
};

}  // namespace bridlewick
