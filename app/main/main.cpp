// The program's entry: reads the command line into one verb's invocation, runs it, and turns its
// result into the exit status and the error line.
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "app/cli/cli_model.hpp"
#include "app/program/app_error.hpp"
#include "app/program/env_snapshot.hpp"
#include "app/program/process_setup.hpp"
#include "base/cmdline/command_line.hpp"
#include "base/fs/fd_io.hpp"
#include "base/proc/orphan_reaper.hpp"
#include "base/proc/write_signals.hpp"
#include "driver/io/control/pool_keeper.hpp"

int main(int argc, char** argv) {
  // A harness server the driver pools is kept by a copy of this program.
  if (bridlewick::pool_keeper_requested()) return bridlewick::run_pool_keeper(argc, argv);
  if (auto version = tessaloom::version_alone({argv, static_cast<std::size_t>(argc)})) {
    return base::cmdline::emit_parser_exit(*version);
  }
  bridlewick::keep_pools_with_this_executable();
  // A container's main program adopts every orphan of its namespace, what a tool leaves included.
  base::reap_adopted_orphans_while_running();
  tessaloom::reopen_closed_std_streams();
  base::ignore_write_signals();

  const base::cmdline::CommandSpec model = tessaloom::build_cli_command();
  const std::vector<std::string> args(argv, argv + argc);
  const auto matches = base::cmdline::match_command_line(model, args);
  if (!matches) return base::cmdline::emit_parser_exit(matches.error());

  auto command = tessaloom::parse_cli_command(*matches);
  if (!command) {
    // Reported like any usage error, against a freshly built model.
    const base::cmdline::CommandSpec fresh = tessaloom::build_cli_command();
    const std::string bin = base::cmdline::program_name(args.empty() ? "" : args[0], fresh.name);
    return base::cmdline::emit_parser_exit(base::cmdline::usage_error(
        fresh, command.error().command_names, bin, command.error().message));
  }

  const tessaloom::EnvSnapshot env = tessaloom::snapshot_env();
  const auto result = command->run(tessaloom::VerbContext{env, std::cout, std::cerr});
  // When even the error line cannot be written, the exit status still tells the failure.
  if (!result) (void)base::write_all(2, tessaloom::error_line(result.error()));
  return tessaloom::exit_status_for(result);
}
