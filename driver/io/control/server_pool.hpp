#pragma once

// The warm pool of harness servers shared by every driver process of a user: one directory
// per server key in the state directory, a record of the running server, one lease file per
// holder and an exclusive lock. A server's fate is decided by a scan of its directory, run
// whenever a lease on it is taken or released; there is no daemon and no timer.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/fs/file_lock.hpp"
#include "driver/domain/control/control_io_error.hpp"
#include "driver/domain/control/pool_records.hpp"
#include "driver/domain/control/server_session_handle.hpp"
#include "driver/domain/history/warning_sink.hpp"
#include "driver/io/history/run_history_open.hpp"

namespace bridlewick {

// The pool's clock, the bound on waiting for a stopped server's exit (tests replace both), and
// where a scan says, once a process and server, that it cannot rewrite a server's record.
struct PoolSettings {
  std::function<std::int64_t()> now_secs;  // Unix seconds; the system clock when empty
  std::chrono::milliseconds stop_grace{2000};
  WarningSink warn;  // none: such a scan says nothing
};

// `$XDG_STATE_HOME/bridlewick/servers`, else `$HOME/.local/state/bridlewick/servers`, else
// none (empty values count as unset).
std::optional<std::filesystem::path> server_pool_dir(const EnvLookup& env = process_env);

// Field 22 of /proc/<pid>/stat as text: tells a process apart from a later one with its pid.
std::optional<std::string> read_process_identity(pid_t pid);

// A lease on a pooled server, owned by the turn; dropping it releases it (and rescans).
class PoolLease {
 public:
  PoolLease(ServerRecord record, std::filesystem::path server_dir, std::filesystem::path lease_path,
            std::uint64_t idle_timeout, PoolSettings settings);
  PoolLease(PoolLease&& other) noexcept;
  PoolLease& operator=(PoolLease&&) = delete;
  PoolLease(const PoolLease&) = delete;
  ~PoolLease();

  const ServerRecord& record() const { return record_; }
  const std::filesystem::path& server_dir() const { return server_dir_; }
  const std::filesystem::path& lease_path() const { return lease_path_; }
  // Writes the turn the holder runs on the server into the lease, under the directory's lock:
  // should the holder die, the scan that finds it gone stops that turn on the server.
  ControlIoResult<void> record_turn(const ServerSessionHandle& session);
  // Releases now: deletes the lease file, then rescans under the lock. Never fails.
  void release();

 private:
  ServerRecord record_;
  std::filesystem::path server_dir_;
  std::filesystem::path lease_path_;
  std::uint64_t idle_timeout_ = 0;
  PoolSettings settings_;
  bool held_ = true;
};

ControlIoResult<base::FileLock> lock_server_pool(const std::filesystem::path& server_dir);

// Takes a lease on the key's server, reusing a live server that runs this launch and
// starting one otherwise (a replaced server is stopped, never left running untracked).
ControlIoResult<PoolLease> acquire_pool_lease(const std::filesystem::path& pool_dir,
                                              const std::string& key, const ServerLaunchPlan& plan,
                                              std::uint64_t idle_timeout,
                                              PoolSettings settings = {});

// Run under the directory's lock: drops dead leases (stopping on the server the turn a dead
// holder left running there) and dead records, stamps or clears the idle time, and stops a
// server idle for the timeout. A record it cannot rewrite is warned about, once, and is no
// error: the leases it read decide. The live record, or none.
ControlIoResult<std::optional<ServerRecord>> scan_server_pool(
    const std::filesystem::path& server_dir, std::uint64_t idle_timeout,
    const PoolSettings& settings = {});

// What a scan finds before it acts: the live record (none when there is none, or it was
// dropped as dead), whether that server has been idle for the timeout, so must stop, whether
// the leases could be looked at at all (a server whose leases cannot be seen is never found
// idle), how many of them live, and why the record could not be rewritten, when it could not.
struct PoolSurvey {
  std::optional<ServerRecord> record;
  bool idle_past_limit = false;
  bool leases_seen = true;
  std::size_t live_leases = 0;
  std::optional<std::string> unwritten;
};

// The scan's first part, run under the directory's lock: everything but the stop itself.
ControlIoResult<PoolSurvey> survey_server_pool(const std::filesystem::path& server_dir,
                                               std::uint64_t idle_timeout,
                                               const PoolSettings& settings = {});

// The directory's `server.json`, when it reads as a record.
std::optional<ServerRecord> read_server_record(const std::filesystem::path& server_dir);

// Starts the plan's server, through a keeper when this process has a keeper program (see
// driver/io/control/pool_keeper.hpp), and records it; the keeper stops it once it has been idle
// for `idle_timeout` seconds.
ControlIoResult<ServerRecord> spawn_pool_server(const std::filesystem::path& server_dir,
                                                const ServerLaunchPlan& plan,
                                                std::uint64_t idle_timeout);
ControlIoResult<void> write_server_record(const std::filesystem::path& server_dir,
                                          const ServerRecord& record);

void reap_exited_servers();
bool pool_server_alive(const ServerRecord& record);

}  // namespace bridlewick
