// The JSON form of a harness server's address.
#include "driver/domain/control/server_address.hpp"

#include <fmt/format.h>

#include "base/json/json.hpp"

namespace bridlewick {

// Translates a server address between its variant form, its transport value and its JSON object.
// server_address_json and read_server_address mirror each other and must change together, since
// one process may read what another wrote. The reader is the stricter side: it checks the path and
// the port's range, which the writer takes as given.
ServerTransport address_transport(const ServerAddress& address) {
  if (std::holds_alternative<UnixSocketAddress>(address)) return ServerTransport::UnixSocket;
  if (std::holds_alternative<TcpAddress>(address)) return ServerTransport::Tcp;
  return ServerTransport::Stdio;
}

// These words serve messages such as the mismatch error in render_launch_argv. The JSON form
// spells its transports differently, so read_server_address does not accept them.
std::string_view server_transport_word(ServerTransport transport) {
  switch (transport) {
    case ServerTransport::Stdio:
      return "Stdio";
    case ServerTransport::UnixSocket:
      return "UnixSocket";
    case ServerTransport::Tcp:
      return "Tcp";
  }
  // Reached only by a value outside the three enumerators; without it such a value would run off
  // the end of the function, which is undefined behaviour.
  return "Stdio";
}

base::Json server_address_json(const ServerAddress& address) {
  base::Json out = base::Json::object();
  if (const auto* unix_socket = std::get_if<UnixSocketAddress>(&address)) {
    out["transport"] = "unix-socket";
    out["path"] = unix_socket->path;
  } else if (const auto* tcp = std::get_if<TcpAddress>(&address)) {
    out["transport"] = "tcp";
    out["port"] = tcp->port;
  } else {
    out["transport"] = "stdio";
  }
  return out;
}

// The transport decides which other key is read, and the rest are ignored: a stdio object with a
// `port` still reads as stdio.
std::expected<ServerAddress, std::string> read_server_address(const base::Json& value) {
  if (!value.is_object()) return std::unexpected(std::string("expected an address object"));
  auto transport = value.find("transport");
  if (transport == value.end()) return std::unexpected(std::string("missing field `transport`"));
  if (!transport->is_string()) return std::unexpected(std::string("`transport` must be a string"));
  const auto& word = transport->get_ref<const std::string&>();
  if (word == "stdio") return ServerAddress(StdioAddress{});
  if (word == "unix-socket") {
    auto path = value.find("path");
    if (path == value.end()) return std::unexpected(std::string("missing field `path`"));
    if (!path->is_string()) return std::unexpected(std::string("`path` must be a string"));
    const auto& text = path->get_ref<const std::string&>();
    // An empty path fails here too, as it has no leading slash.
    if (!text.starts_with('/'))
      return std::unexpected(fmt::format("`{}` is not an absolute path", text));
    return ServerAddress(UnixSocketAddress{text});
  }
  if (word == "tcp") {
    auto port = value.find("port");
    if (port == value.end()) return std::unexpected(std::string("missing field `port`"));
    if (!port->is_number_unsigned())
      return std::unexpected(std::string("`port` must be a port number"));
    // The range is checked on the 64-bit value, before narrowing: cast first, 65536 would become 0
    // and 70000 would become port 4464. Negative and fractional numbers have already failed the
    // unsigned test.
    const auto n = port->get<std::uint64_t>();
    if (n == 0) return std::unexpected(std::string("0 is not a dialable port"));
    if (n > 65535) return std::unexpected(fmt::format("{} is out of range for a port", n));
    return ServerAddress(TcpAddress{static_cast<std::uint16_t>(n)});
  }
  return std::unexpected(
      fmt::format("unknown variant `{}`, expected one of `stdio`, `unix-socket`, `tcp`", word));
}

}  // namespace bridlewick
