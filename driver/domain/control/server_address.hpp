#pragma once

// Where a harness server listens, as the warm pool records it and the HTTP client dials it.

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "base/json/json_fwd.hpp"
#include "driver/domain/harness/harness_descriptor.hpp"

namespace bridlewick {

struct StdioAddress {
  bool operator==(const StdioAddress&) const = default;
};
struct UnixSocketAddress {
  std::string path;  // absolute
  bool operator==(const UnixSocketAddress&) const = default;
};
struct TcpAddress {
  std::uint16_t port = 0;  // 1..65535, on 127.0.0.1
  bool operator==(const TcpAddress&) const = default;
};
using ServerAddress = std::variant<StdioAddress, UnixSocketAddress, TcpAddress>;

ServerTransport address_transport(const ServerAddress& address);
std::string_view server_transport_word(ServerTransport transport);  // Stdio, UnixSocket, Tcp

// {"transport": "stdio" | "unix-socket" | "tcp", then "path" or "port"}.
base::Json server_address_json(const ServerAddress& address);
std::expected<ServerAddress, std::string> read_server_address(const base::Json& value);

}  // namespace bridlewick
