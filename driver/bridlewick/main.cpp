// The `bridlewick` executable: the harness driver's command line. Started with
// BRIDLEWICK_INTERNAL_MOCK_HARNESS=1 (a run's --mock-harness) it answers as the stand-in
// harness instead, so turns run end to end without an agent CLI installed; started with
// BRIDLEWICK_INTERNAL_POOL_KEEPER=1 it keeps a pooled harness server.
#include <iostream>
#include <string>
#include <vector>

#include "base/proc/orphan_reaper.hpp"
#include "base/proc/write_signals.hpp"
#include "driver/io/cli/bridlewick_cli.hpp"
#include "driver/io/control/pool_keeper.hpp"
#include "driver/io/stand_in/mock_harness.hpp"

int main(int argc, char** argv) {
  if (bridlewick::pool_keeper_requested()) return bridlewick::run_pool_keeper(argc, argv);
  if (bridlewick::mock_harness_requested()) return bridlewick::run_mock_harness(argc, argv);
  if (auto status = bridlewick::answer_version_alone({argv, static_cast<std::size_t>(argc)})) {
    return *status;
  }
  bridlewick::keep_pools_with_this_executable();
  // A container's main program adopts every orphan of its namespace, what a tool leaves included.
  base::reap_adopted_orphans_while_running();
  // A reader that goes away, or a file size limit a write reaches, must not kill the driver before
  // it stops its harness children and says what happened.
  base::ignore_write_signals();
  const std::vector<std::string> args(argv, argv + argc);
  return bridlewick::run_bridlewick_cli(args, bridlewick::CliIo{std::cout, std::cerr, true});
}
