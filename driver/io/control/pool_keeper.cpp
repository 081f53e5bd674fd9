// The pool keeper's life: start the server in its own group, then look after it until it exits,
// is replaced, or has been idle for the timeout. Single-threaded, so the server's parent-death
// signal fires only when the keeper itself ends.
#include "driver/io/control/pool_keeper.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "base/proc/child_process.hpp"
#include "driver/io/control/server_pool.hpp"

namespace bridlewick {

namespace {

namespace fs = std::filesystem;

// How often the keeper looks whether its server still runs, and how many of those looks pass
// between two scans of the server directory.
constexpr std::chrono::milliseconds kKeeperLook{200};
constexpr int kLooksPerScan = 5;

std::mutex keeper_program_mutex;
std::optional<fs::path> keeper_program;

// Whether the record names this keeper: one that names another process, or no record, means
// the pool has let this server go (replaced, or dropped), and no scan would find it any more.
bool names_this_keeper(const std::optional<ServerRecord>& record) {
  auto own = read_process_identity(::getpid());
  return own && record && record->pid == static_cast<std::uint32_t>(::getpid()) &&
         record->identity == *own;
}

// Ends the server and whatever it started: SIGTERM to the keeper's group (the keeper itself not
// heeding it), at most the grace for the server to go, then SIGKILL to the group, the keeper
// included, unless everything left before it.
[[noreturn]] void stop_group_and_exit(base::ChildProcess& server) {
  ::signal(SIGTERM, SIG_IGN);
  ::kill(0, SIGTERM);
  auto ended = server.wait_for(PoolSettings{}.stop_grace);
  if (!ended || !*ended) ::kill(0, SIGKILL);
  ::_exit(0);
}

}  // namespace

void set_pool_keeper_program(std::optional<fs::path> program) {
  std::lock_guard lock(keeper_program_mutex);
  keeper_program = std::move(program);
}

void keep_pools_with_this_executable() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) set_pool_keeper_program(std::move(self));
}

std::optional<fs::path> pool_keeper_program() {
  std::lock_guard lock(keeper_program_mutex);
  return keeper_program;
}

std::vector<std::string> pool_keeper_args(const fs::path& server_dir, std::uint64_t idle_timeout,
                                          const std::vector<std::string>& server_argv) {
  std::vector<std::string> args{server_dir.string(), std::to_string(idle_timeout), "--"};
  args.insert(args.end(), server_argv.begin(), server_argv.end());
  return args;
}

bool pool_keeper_requested() {
  const char* value = std::getenv(std::string(kPoolKeeperEnv).c_str());
  return value != nullptr && std::string_view(value) == "1";
}

int run_pool_keeper(int argc, char** argv) {
  if (argc < 5 || std::string_view(argv[3]) != "--") return 2;
  const fs::path server_dir = argv[1];
  std::uint64_t idle_timeout = 0;
  const std::string_view idle_text = argv[2];
  if (std::from_chars(idle_text.data(), idle_text.data() + idle_text.size(), idle_timeout).ec !=
      std::errc()) {
    return 2;
  }
  base::ChildSpec spec;
  spec.program = argv[4];
  spec.args.assign(argv + 5, argv + argc);
  spec.env_remove = {std::string(kPoolKeeperEnv)};
  spec.stdout_mode = base::ChildStdio::null;
  spec.stderr_mode = base::ChildStdio::null;
  const pid_t keeper = ::getpid();
  const pid_t group = ::getpgrp();
  // The server joins the keeper's group, so one signal to the group a scan sends reaches both,
  // and it dies with the keeper should the keeper be killed outright.
  spec.pre_exec.push_back([group, keeper]() -> int {
    if (::setpgid(0, group) != 0) return errno;
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) return errno;
    if (::getppid() != keeper) return ESRCH;
    return 0;
  });
  auto server = base::ChildProcess::spawn(spec);
  if (!server) return 3;
  // A keeper that cannot look at its leases (a pool folder it cannot lock or list) cannot tell an
  // idle server from a busy one: past the idle limit without a look, it stops the server rather
  // than keep it for ever. One that saw them but cannot rewrite the record (a full disk, a
  // read-only folder) is not blind: the leases it saw live keep the server, and while the record
  // cannot carry the idle stamp, the keeper counts the idle time itself.
  auto last_seen = std::chrono::steady_clock::now();
  // When the keeper began counting the idle time itself, while `counting_unstamped` (a plain
  // pair: g++ takes a disengaged optional's time here for one read uninitialised).
  std::chrono::steady_clock::time_point unstamped_idle_since{};
  bool counting_unstamped = false;
  const auto past_idle_limit = [&](std::chrono::steady_clock::time_point since) {
    return std::chrono::steady_clock::now() - since >= std::chrono::seconds(idle_timeout);
  };
  const auto stop_idle_server = [&]() {
    std::error_code ignored;
    fs::remove(server_dir / "server.json", ignored);
    stop_group_and_exit(*server);
  };
  for (int look = 1;; ++look) {
    auto ended = server->wait_for(kKeeperLook);
    if (!ended || *ended) {
      // The server is gone: the record that still names it goes too.
      if (auto lock = lock_server_pool(server_dir);
          lock && names_this_keeper(read_server_record(server_dir))) {
        std::error_code ignored;
        fs::remove(server_dir / "server.json", ignored);
      }
      stop_group_and_exit(*server);
    }
    if (look % kLooksPerScan != 0) continue;
    auto lock = lock_server_pool(server_dir);
    auto survey = lock ? survey_server_pool(server_dir, idle_timeout)
                       : ControlIoResult<PoolSurvey>(std::unexpected(lock.error()));
    if (!survey || !survey->leases_seen) {
      if (past_idle_limit(last_seen)) stop_group_and_exit(*server);
      continue;
    }
    last_seen = std::chrono::steady_clock::now();
    if (!names_this_keeper(survey->record)) stop_group_and_exit(*server);
    if (survey->idle_past_limit) stop_idle_server();
    if (survey->live_leases > 0 || !survey->unwritten) {
      counting_unstamped = false;
      continue;
    }
    if (!counting_unstamped) {
      unstamped_idle_since = last_seen;
      counting_unstamped = true;
    }
    if (past_idle_limit(unstamped_idle_since)) stop_idle_server();
  }
}

}  // namespace bridlewick
