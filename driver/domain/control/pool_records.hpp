#pragma once

// The warm server pool's files and names: the server key, the launch plan and its
// placeholder, the server record (`server.json`) and the lease file, each with its exact
// bytes. The pool's processes agree on nothing else.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/domain/control/server_address.hpp"
#include "driver/domain/control/server_session_handle.hpp"
#include "driver/domain/harness/harness_descriptor.hpp"
#include "driver/domain/runner/launch_checks.hpp"

namespace bridlewick {

using EnvList = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The harness id's first 32 letters, digits, "-" or "_", "-", and 16 hexadecimal digits of a
// hash over the id, the environment pairs sorted by name and the extra arguments.
std::string server_pool_key(std::string_view harness_id, const EnvList& env,
                            const std::vector<std::string>& extra_args);

// How a pooled server is started: the expanded argv, the template with "{address}" still in
// it, the environment added, and the address it listens on.
struct ServerLaunchPlan {
  LaunchArgv argv;
  std::vector<std::string> template_args;
  std::vector<std::pair<std::string, std::string>> env;
  ServerAddress address;
};

std::vector<std::string> expand_launch_argv(const std::vector<std::string>& templates,
                                            const ServerAddress& address);

std::expected<ServerLaunchPlan, std::string> render_launch_argv(
    std::string_view program, const ServerLaunch& launch,
    const std::vector<std::string>& extra_args, const ServerAddress& address);

// The running server of one key.
struct ServerRecord {
  std::uint32_t pid = 0;
  std::string identity;
  std::vector<std::string> argv;
  ServerAddress address;
  std::optional<std::uint64_t> idle_since;
  bool operator==(const ServerRecord&) const = default;
};

// Whether the record's server runs this launch: same transport, and its argv equals the
// template expanded with the record's own address.
bool same_launch(const ServerLaunchPlan& plan, const ServerRecord& record);

// Pretty JSON, two-space indentation, one final newline.
std::expected<std::string, std::string> server_record_text(const ServerRecord& record);
std::expected<ServerRecord, std::string> parse_server_record(std::string_view text);

// The turn a lease's holder runs on the server, once its session is open: where the server
// listened and the session, so that whoever finds the holder gone can stop that turn there.
struct LeaseTurn {
  ServerAddress address;
  ServerSessionHandle session;
  bool operator==(const LeaseTurn&) const = default;
};

// One lease holder: compact JSON, no final newline. A `turn` that cannot be read is taken as
// none: the holder still counts, its turn just cannot be stopped for it.
struct LeaseHolder {
  std::uint32_t pid = 0;
  std::string identity;
  std::optional<LeaseTurn> turn;
  bool operator==(const LeaseHolder&) const = default;
};
std::string lease_holder_text(const LeaseHolder& holder);
std::expected<LeaseHolder, std::string> parse_lease_holder(std::string_view text);

}  // namespace bridlewick
