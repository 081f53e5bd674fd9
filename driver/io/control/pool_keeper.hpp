#pragma once

// The keeper of a pooled server: a small process of the driver's own executable that runs the
// server as its child, in one process group with it, and stops it once it has gone without a
// lease for the pool's idle timeout, also when no later lease or release comes to scan for it.
// Its scans, each second, also stop on the server the turn of a lease holder that died in it.
// The pool records the keeper as the server's process: a scan that stops the server signals
// the keeper's group, and a server that exits takes its keeper with it. The server dies with
// its keeper, however the keeper ends.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bridlewick {

// Set in a keeper's environment: the process is a keeper, whatever program it is.
inline constexpr std::string_view kPoolKeeperEnv = "BRIDLEWICK_INTERNAL_POOL_KEEPER";

// The program to start keepers with, for a process whose own executable answers
// `pool_keeper_requested` first thing in its main; none (the default) starts servers without a
// keeper, and then only scans stop them.
void set_pool_keeper_program(std::optional<std::filesystem::path> program);
// This process's own executable as the keeper program: for a main that dispatches keepers.
void keep_pools_with_this_executable();
std::optional<std::filesystem::path> pool_keeper_program();

// The keeper's command line after its program: the server directory, the idle timeout in whole
// seconds, then the server's own argv.
std::vector<std::string> pool_keeper_args(const std::filesystem::path& server_dir,
                                          std::uint64_t idle_timeout,
                                          const std::vector<std::string>& server_argv);

// Whether this process was started as a keeper; then `run_pool_keeper` is its whole life.
bool pool_keeper_requested();
int run_pool_keeper(int argc, char** argv);

}  // namespace bridlewick
