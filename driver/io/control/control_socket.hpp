#pragma once

// A controlled run's control socket: bound in the session store before the first turn, served
// by one listener thread, one request and one reply per connection.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "driver/domain/control/control_io_error.hpp"
#include "driver/domain/errors/driver_error.hpp"
#include "driver/domain/harness/harness_descriptor.hpp"
#include "driver/domain/runner/run_report.hpp"
#include "driver/io/control/live_turn.hpp"

namespace bridlewick {

struct StopChannel;

// Timers of the socket; tests shorten the per-connection timeout.
struct ControlSocketTimers {
  std::chrono::milliseconds connection_timeout{10000};
  std::chrono::milliseconds stop_poll{25};
};

inline constexpr std::size_t kMaxControlRequestBytes = 65536;

// Owns the bound socket's listener and the run's live turn. Dropping it stops the listener
// (which still answers the connections already queued), removes the socket file and lets the
// listener thread end on its own.
class ControlServer {
 public:
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;
  ~ControlServer();

  const std::filesystem::path& socket_path() const { return socket_path_; }
  const std::shared_ptr<LiveTurn>& live_turn() const { return live_turn_; }

  // Sends the listener its stop message (once).
  void stop();
  // The run's ControlReport: the recorded mechanism, then the stop, then the control log.
  ControlReport finish();

 private:
  friend ControlIoResult<std::unique_ptr<ControlServer>> bind_control_socket(
      const std::filesystem::path&, ControlMechanism, ControlSocketTimers);
  ControlServer() = default;

  std::shared_ptr<StopChannel> stop_;
  std::shared_ptr<LiveTurn> live_turn_;
  std::filesystem::path socket_path_;
};

// Binds the session's socket (directory 0700, socket 0600) without taking it from another
// live run: the stale check and the bind run under a lock file beside the socket. Starts the
// listener with a fresh live turn seeded with `mechanism`.
ControlIoResult<std::unique_ptr<ControlServer>> bind_control_socket(
    const std::filesystem::path& path, ControlMechanism mechanism, ControlSocketTimers timers = {});

// What the run entry does under `--control`: the session's socket path, refused when even the
// shortest name cannot fit, then bound; failures are the run's driver errors.
DriverResult<std::unique_ptr<ControlServer>> open_run_control(
    const std::filesystem::path& session_store, std::string_view session_name,
    ControlMechanism mechanism, ControlSocketTimers timers = {});

// Serves one accepted connection completely (exposed for tests). Peers of another user are
// closed unanswered, and so is a request whose sender has closed its end before it was served:
// it gave up waiting, and was told that nothing was delivered.
void handle_control_connection(int fd, LiveTurn& live_turn, std::chrono::milliseconds timeout);

}  // namespace bridlewick
