#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "app/cli/cli_model.hpp"
#include "app/cli/env_snapshot.hpp"
#include "app/cli/exit_status.hpp"
#include "app/cli/process_setup.hpp"
#include "base/cmdline/command_line.hpp"

int main(int argc, char** argv) {
  tessaloom::reopen_closed_std_streams();
  tessaloom::ignore_sigpipe();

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
  if (!result) tessaloom::write_all(2, tessaloom::error_line(result.error()));
  return tessaloom::exit_status_for(result);
}
