#pragma once

// Which session of a harness server a turn talks to: its routes' ids, as the server gave them.

#include <string>
#include <variant>

namespace bridlewick {

// A session of the session routes (opencode-http).
struct SessionHandle {
  std::string session_id;
  bool operator==(const SessionHandle&) const = default;
};
// A session of the workspace routes (crush-http), inside its workspace, spoken to as a client.
struct WorkspaceHandle {
  std::string workspace_id;
  std::string session_id;
  std::string client_id;
  bool operator==(const WorkspaceHandle&) const = default;
};
using ServerSessionHandle = std::variant<SessionHandle, WorkspaceHandle>;

}  // namespace bridlewick
