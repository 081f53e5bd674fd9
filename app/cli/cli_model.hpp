#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/cli/verb.hpp"
#include "base/cmdline/command_line.hpp"
#include "base/cmdline/command_spec.hpp"
#include "base/cmdline/matches.hpp"

namespace tessaloom {

// A usage error found while reading the matches, with the subcommand names it concerns.
struct CliReadError {
  std::vector<std::string> command_names;
  std::string message;
};

// The whole command-line model: the root command and its eleven subcommands.
base::cmdline::CommandSpec build_cli_command();

// The exit of `tessaloom --version` (or `-V`) alone, answered before the model is built.
std::optional<base::cmdline::ParserExit> version_alone(std::span<const char* const> argv);

// Turns what the parser matched into the one subcommand to run, bound to its handler.
std::expected<Invocation, CliReadError> parse_cli_command(const base::cmdline::Matches& matches);

}  // namespace tessaloom
