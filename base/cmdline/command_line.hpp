#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/cmdline/command_spec.hpp"
#include "base/cmdline/matches.hpp"
#include "base/cmdline/styled_text.hpp"

namespace base::cmdline {

// The status of every usage error, and of a command invoked without what it needs to act.
inline constexpr int kUsageStatus = 2;

// Matching ended without a command to run: help, version or a usage error. The text goes to
// the descriptor `fd` (1 or 2) and the process ends with `status`.
struct ParserExit {
  int status = 0;
  int fd = 1;
  StyledText text;
};

// The name shown in usage and help: the last component of the invocation path when it is
// valid UTF-8 and not empty, else the fallback.
std::string program_name(std::string_view argv0, std::string_view fallback);

// Matches the whole argument vector (the invocation path first) against the model.
std::expected<Matches, ParserExit> match_command_line(const CommandSpec& root,
                                                      std::span<const std::string> argv);

// A usage error found after matching, reported against the command reached by the names
// (the subcommand names below the root).
ParserExit usage_error(const CommandSpec& root, const std::vector<std::string>& command_names,
                       std::string_view bin_name, std::string_view message);

// Writes the exit's text (coloured when the descriptor calls for it) and returns its status.
int emit_parser_exit(const ParserExit& exit);

// What a root with a version prints for `--version` or `-V`.
ParserExit version_exit(std::string_view root_name, std::string_view version);

// The version exit of a command line that asks for the version alone (`NAME --version` or
// `NAME -V`, nothing else), found without a model: a program answers it before it pays for
// building its command tree, and a script probing the version pays for nothing more.
std::optional<ParserExit> version_alone(std::span<const char* const> argv,
                                        std::string_view root_name, std::string_view version);

}  // namespace base::cmdline
