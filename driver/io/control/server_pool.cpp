// The warm server pool: leases, scans, server starts and stops. Every change to a server
// directory happens under its `.lock`; the process-wide list of started servers is taken
// after it, never before, and no wait for a server's exit while the lock is held is unbounded.
#include "driver/io/control/server_pool.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/error/try.hpp"
#include "base/fs/dir_create.hpp"
#include "base/fs/fd_io.hpp"
#include "base/fs/file_read.hpp"
#include "base/ids/uuid.hpp"
#include "base/proc/child_process.hpp"
#include "base/proc/orphan_reaper.hpp"
#include "base/proc/process_info.hpp"
#include "base/time/clock.hpp"
#include "driver/domain/control/server_api.hpp"
#include "driver/io/control/http_client.hpp"
#include "driver/io/control/pool_keeper.hpp"

namespace bridlewick {

namespace {

namespace fs = std::filesystem;
using Kind = ControlIoError::Kind;

// The servers this process started and has not reaped, by pid. Their handles are never
// killed on drop: a pooled server outlives its starter.
std::mutex pool_children_mutex;
std::vector<pid_t> pool_children;

std::int64_t now_secs(const PoolSettings& settings) {
  const std::int64_t now = settings.now_secs ? settings.now_secs() : base::unix_secs_now();
  return std::max<std::int64_t>(now, 0);
}

bool same_process(pid_t pid, const std::string& identity) {
  return ::kill(pid, 0) == 0 && read_process_identity(pid) == identity;
}

// Whether the pid is one of ours and has now been reaped (or is ours and already gone).
bool reap_own(pid_t pid, bool block) {
  std::lock_guard lock(pool_children_mutex);
  auto it = std::find(pool_children.begin(), pool_children.end(), pid);
  if (it == pool_children.end()) return false;
  int status = 0;
  const pid_t got =
      base::retry_on_eintr([&] { return ::waitpid(pid, &status, block ? 0 : WNOHANG); });
  if (got == pid || (got < 0 && errno == ECHILD)) {
    pool_children.erase(it);
    base::child_reaped(pid);
    return true;
  }
  return false;
}

// SIGTERM to the group and the process, a bounded wait for the exit, then SIGKILL.
void stop_server(const ServerRecord& record, const PoolSettings& settings) {
  const pid_t pid = static_cast<pid_t>(record.pid);
  if (read_process_identity(pid) != record.identity) return;
  ::kill(-pid, SIGTERM);
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + settings.stop_grace;
  while (std::chrono::steady_clock::now() < deadline) {
    if (reap_own(pid, false)) return;
    if (!same_process(pid, record.identity)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (same_process(pid, record.identity)) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  reap_own(pid, true);
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// The bound on asking a server to stop the turn of a holder that is gone: the scan that asks
// holds the directory's lock.
constexpr std::chrono::seconds kOrphanStopTimeout{5};

// Asks the server to stop a turn whose driver is gone, as the driver would have on its way out:
// the server's own stop is the one that reaches the tools it ran for the turn. Whatever it
// answers, the lease goes.
void stop_orphaned_turn(const LeaseTurn& turn) {
  (void)http_exchange(ServerEndpoint{turn.address, kOrphanStopTimeout},
                      interrupt_request(turn.session));
}

// Says once in a process, per server directory, that its record cannot be rewritten: every scan
// would otherwise repeat it.
void warn_unwritten_once(const fs::path& server_dir, const std::string& why,
                         const PoolSettings& settings) {
  if (!settings.warn) return;
  static std::mutex warned_mutex;
  static std::set<std::string> warned;
  {
    std::lock_guard lock(warned_mutex);
    if (!warned.insert(server_dir.string()).second) return;
  }
  settings.warn(fmt::format(
      "bridlewick: warning: cannot rewrite `{}`: {}; the pooled server it records is kept while "
      "a turn leases it, and stopped once it has gone without one for its idle limit",
      (server_dir / "server.json").string(), why));
}

// Writes the lease file anew, whole, under the directory's lock (no scan reads it meanwhile).
ControlIoResult<void> write_lease(const fs::path& path, const LeaseHolder& holder, bool create) {
  const int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT | O_EXCL : O_TRUNC);
  base::UniqueFd fd(base::retry_on_eintr([&] { return ::open(path.c_str(), flags, 0644); }));
  if (!fd) return std::unexpected(ControlIoError::from_errno(errno));
  if (auto written = base::write_all(fd.get(), lease_holder_text(holder)); !written)
    return std::unexpected(ControlIoError::from_fs(written.error()));
  if (fd.close() != 0) return std::unexpected(ControlIoError::from_errno(errno));
  return {};
}

}  // namespace

std::optional<fs::path> server_pool_dir(const EnvLookup& env) {
  if (auto state = env("XDG_STATE_HOME"); state && !state->empty())
    return fs::path(*state) / "bridlewick" / "servers";
  if (auto home = env("HOME"); home && !home->empty())
    return fs::path(*home) / ".local" / "state" / "bridlewick" / "servers";
  return std::nullopt;
}

std::optional<std::string> read_process_identity(pid_t pid) {
  auto start = base::read_process_start_time(pid);
  if (!start) return std::nullopt;
  return std::to_string(*start);
}

void reap_exited_servers() {
  std::lock_guard lock(pool_children_mutex);
  std::erase_if(pool_children, [](pid_t pid) {
    int status = 0;
    if (base::retry_on_eintr([&] { return ::waitpid(pid, &status, WNOHANG); }) != pid) return false;
    base::child_reaped(pid);
    return true;
  });
}

bool pool_server_alive(const ServerRecord& record) {
  reap_exited_servers();
  return same_process(static_cast<pid_t>(record.pid), record.identity);
}

ControlIoResult<base::FileLock> lock_server_pool(const fs::path& server_dir) {
  // The server directory holds the server's socket, its record and the leases: its user's alone.
  if (auto made = base::create_dirs_with_mode(server_dir, 0700); !made)
    return std::unexpected(ControlIoError::from_fs(made.error()));
  auto lock = base::FileLock::lock_path(server_dir / ".lock", {.mode = 0666});
  if (!lock) return std::unexpected(ControlIoError::from_fs(lock.error()));
  return std::move(*lock);
}

ControlIoResult<void> write_server_record(const fs::path& server_dir, const ServerRecord& record) {
  auto text = server_record_text(record);
  if (!text) return std::unexpected(ControlIoError::of(Kind::InvalidData, text.error()));
  const fs::path staging = server_dir / "server.json.tmp";
  base::UniqueFd fd(base::retry_on_eintr([&] {
    return ::open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  }));
  if (!fd) return std::unexpected(ControlIoError::from_errno(errno));
  if (auto written = base::write_all(fd.get(), *text); !written)
    return std::unexpected(ControlIoError::from_fs(written.error()));
  if (fd.close() != 0) return std::unexpected(ControlIoError::from_errno(errno));
  if (::rename(staging.c_str(), (server_dir / "server.json").c_str()) != 0)
    return std::unexpected(ControlIoError::from_errno(errno));
  return {};
}

ControlIoResult<ServerRecord> spawn_pool_server(const fs::path& server_dir,
                                                const ServerLaunchPlan& plan,
                                                std::uint64_t idle_timeout) {
  base::ChildSpec spec;
  spec.env_add = plan.env;
  if (auto keeper = pool_keeper_program()) {
    spec.program = keeper->string();
    spec.args = pool_keeper_args(server_dir, idle_timeout, plan.argv.words());
    spec.env_add.emplace_back(std::string(kPoolKeeperEnv), "1");
  } else {
    spec.program = plan.argv.program();
    spec.args.assign(plan.argv.words().begin() + 1, plan.argv.words().end());
  }
  // The server serves every turn of every run that leases it: it is no turn's process, so
  // nothing of the turn or run this driver works for (a mark, a token, a group) may make that
  // work's end, stop or clean-up end it.
  spec.unowned = true;
  spec.cwd = server_dir;
  spec.stdin_mode = base::ChildStdio::null;
  spec.stdout_mode = base::ChildStdio::null;
  spec.stderr_mode = base::ChildStdio::null;
  auto child = base::ChildProcess::spawn(spec);
  if (!child) return std::unexpected(ControlIoError::from_fs(child.error()));
  const pid_t pid = child->release();
  if (pid <= 0) return std::unexpected(ControlIoError::of(Kind::Other, "0 is not a process id"));
  {
    std::lock_guard lock(pool_children_mutex);
    pool_children.push_back(pid);
  }
  auto identity = read_process_identity(pid);
  if (!identity) {
    return std::unexpected(ControlIoError::of(
        Kind::Other, fmt::format("could not read the identity of spawned server pid {}", pid)));
  }
  ServerRecord record{static_cast<std::uint32_t>(pid), *identity, plan.argv.words(), plan.address,
                      std::nullopt};
  if (auto written = write_server_record(server_dir, record); !written) {
    // No scan would ever find a server its record does not name.
    stop_server(record, PoolSettings{});
    return std::unexpected(written.error());
  }
  return record;
}

std::optional<ServerRecord> read_server_record(const fs::path& server_dir) {
  auto text = base::read_file(server_dir / "server.json");
  if (!text) return std::nullopt;
  auto record = parse_server_record(*text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

ControlIoResult<std::optional<ServerRecord>> scan_server_pool(const fs::path& server_dir,
                                                              std::uint64_t idle_timeout,
                                                              const PoolSettings& settings) {
  auto survey = BASE_TRY(survey_server_pool(server_dir, idle_timeout, settings));
  if (survey.unwritten) warn_unwritten_once(server_dir, *survey.unwritten, settings);
  if (!survey.idle_past_limit) return std::move(survey.record);
  stop_server(*survey.record, settings);
  remove_quietly(server_dir / "server.json");
  return std::optional<ServerRecord>();
}

ControlIoResult<PoolSurvey> survey_server_pool(const fs::path& server_dir,
                                               std::uint64_t idle_timeout,
                                               const PoolSettings& settings) {
  reap_exited_servers();
  PoolSurvey survey;
  const fs::path record_path = server_dir / "server.json";
  std::optional<ServerRecord> record = read_server_record(server_dir);
  const bool server_runs = record && ::kill(static_cast<pid_t>(record->pid), 0) == 0;
  // A missing leases folder holds no lease; one that cannot be listed hides them all.
  std::error_code ec;
  fs::directory_iterator it(server_dir / "leases", ec);
  if (ec) survey.leases_seen = ec == std::errc::no_such_file_or_directory;
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    auto text = base::read_file(it->path());
    auto holder = text ? parse_lease_holder(*text) : std::unexpected(std::string());
    if (holder && same_process(static_cast<pid_t>(holder->pid), holder->identity)) {
      ++survey.live_leases;
      continue;
    }
    // The holder died in its turn (killed outright): the server would run that turn, and the
    // tools it started for it, on for nobody.
    if (holder && holder->turn && server_runs && holder->turn->address == record->address)
      stop_orphaned_turn(*holder->turn);
    remove_quietly(it->path());
  }
  if (ec && survey.leases_seen && ec != std::errc::no_such_file_or_directory)
    survey.leases_seen = false;
  if (!record) return survey;
  if (!server_runs) {
    remove_quietly(record_path);
    return survey;
  }
  survey.record = std::move(record);
  ServerRecord& found = *survey.record;
  auto rewrite = [&] {
    if (auto written = write_server_record(server_dir, found); !written)
      survey.unwritten = written.error().text;
  };
  if (survey.live_leases > 0) {
    found.idle_since.reset();
    rewrite();
    return survey;
  }
  // Leases it could not look at may live: such a server is never taken for idle.
  if (!survey.leases_seen) return survey;
  const auto now = static_cast<std::uint64_t>(now_secs(settings));
  if (found.idle_since) {
    const std::uint64_t idle = now > *found.idle_since ? now - *found.idle_since : 0;
    if (idle < idle_timeout) return survey;
  } else if (idle_timeout != 0) {
    found.idle_since = now;
    rewrite();
    return survey;
  }
  survey.idle_past_limit = true;
  return survey;
}

ControlIoResult<PoolLease> acquire_pool_lease(const fs::path& pool_dir, const std::string& key,
                                              const ServerLaunchPlan& plan,
                                              std::uint64_t idle_timeout, PoolSettings settings) {
  const fs::path server_dir = pool_dir / key;
  if (auto made = base::create_dirs_with_mode(server_dir, 0700); !made)
    return std::unexpected(ControlIoError::from_fs(made.error()));
  if (auto made = base::create_dir_with_mode(server_dir / "leases", 0700); !made)
    return std::unexpected(ControlIoError::from_fs(made.error()));
  auto lock = BASE_TRY(lock_server_pool(server_dir));
  auto own = read_process_identity(::getpid());
  if (!own) {
    return std::unexpected(ControlIoError::of(
        Kind::Other, "this process has no readable identity, so it cannot take a pool lease"));
  }
  auto scanned = BASE_TRY(scan_server_pool(server_dir, idle_timeout, settings));
  std::optional<ServerRecord> record = std::move(scanned);
  if (record && !(same_launch(plan, *record) &&
                  read_process_identity(static_cast<pid_t>(record->pid)) == record->identity)) {
    // A replaced server is stopped rather than left running where no scan will find it.
    stop_server(*record, settings);
    remove_quietly(server_dir / "server.json");
    record.reset();
  }
  if (!record) {
    auto started = BASE_TRY(spawn_pool_server(server_dir, plan, idle_timeout));
    record = std::move(started);
  }
  const fs::path lease_path =
      server_dir / "leases" / fmt::format("{}-{}.lease", ::getpid(), base::uuid_v7());
  if (auto written = write_lease(
          lease_path, LeaseHolder{static_cast<std::uint32_t>(::getpid()), *own, std::nullopt},
          true);
      !written) {
    // A lease of a living holder would keep the server up for as long as it lives: the
    // half-written lease of a turn that cannot go on goes.
    remove_quietly(lease_path);
    return std::unexpected(written.error());
  }
  record->idle_since.reset();
  // The lease file counts, whatever the record says: a record that cannot be rewritten leaves
  // the turn its lease.
  if (auto written = write_server_record(server_dir, *record); !written)
    warn_unwritten_once(server_dir, written.error().text, settings);
  lock.release();
  return PoolLease(std::move(*record), server_dir, lease_path, idle_timeout, std::move(settings));
}

PoolLease::PoolLease(ServerRecord record, fs::path server_dir, fs::path lease_path,
                     std::uint64_t idle_timeout, PoolSettings settings)
    : record_(std::move(record)),
      server_dir_(std::move(server_dir)),
      lease_path_(std::move(lease_path)),
      idle_timeout_(idle_timeout),
      settings_(std::move(settings)) {}

PoolLease::PoolLease(PoolLease&& other) noexcept
    : record_(std::move(other.record_)),
      server_dir_(std::move(other.server_dir_)),
      lease_path_(std::move(other.lease_path_)),
      idle_timeout_(other.idle_timeout_),
      settings_(std::move(other.settings_)),
      held_(std::exchange(other.held_, false)) {}

PoolLease::~PoolLease() {
  release();
}

ControlIoResult<void> PoolLease::record_turn(const ServerSessionHandle& session) {
  if (!held_) return {};
  auto lock = BASE_TRY(lock_server_pool(server_dir_));
  auto own = read_process_identity(::getpid());
  if (!own) {
    return std::unexpected(ControlIoError::of(
        Kind::Other, "this process has no readable identity, so its lease cannot name its turn"));
  }
  return write_lease(lease_path_,
                     LeaseHolder{static_cast<std::uint32_t>(::getpid()), *own,
                                 LeaseTurn{record_.address, session}},
                     false);
}

void PoolLease::release() {
  if (!std::exchange(held_, false)) return;
  remove_quietly(lease_path_);
  auto lock = lock_server_pool(server_dir_);
  if (!lock) return;
  (void)scan_server_pool(server_dir_, idle_timeout_, settings_);
}

}  // namespace bridlewick
