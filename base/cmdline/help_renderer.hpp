#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/cmdline/command_spec.hpp"
#include "base/cmdline/styled_text.hpp"

namespace base::cmdline {

// The commands from the root down to the one concerned (never empty).
using CommandPath = std::vector<const CommandSpec*>;

// The generated `help` subcommand, as listed and as its own help shows it.
CommandSpec help_subcommand_spec();

// How an argument is named in messages: "--name <VALUE>", "--name" or "<NAME>".
std::string display_arg(const ArgSpec& arg);

// "Usage: " and the usage line(s) of the last command on the path.
StyledText render_usage(const CommandPath& path, std::string_view bin_name);

// The whole help of the last command on the path.
StyledText render_help(const CommandPath& path, std::string_view bin_name);

// A usage error: the message, any tips, the usage line and where to find more.
StyledText render_usage_error(const CommandPath& path, std::string_view bin_name,
                              const StyledText& message, const std::vector<StyledText>& tips);

}  // namespace base::cmdline
