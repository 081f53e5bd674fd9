// The reading side of every subcommand: the helpers its reader uses to build its record from
// what the parser matched, with the usage-error texts they give.
#include "app/cli/verb.hpp"

#include <fmt/format.h>

#include "base/cmdline/matches.hpp"

namespace tessaloom {

// Gives only the text, with the id put in as passed: "graph" ends the message in ": graph". The
// verb's name is added by parse_cli_command when it wraps a reader's error.
std::string missing_argument(std::string_view id) {
  return fmt::format("the following required argument was not provided: {}", id);
}

// Used by parse_cli_command once no row of the verb table bears the matched name.
std::string unrecognized_subcommand(std::string_view name) {
  return fmt::format("the subcommand '{}' wasn't recognized", name);
}

// Absence is the one failure: a value that is present but empty is returned as it is.
ReadResult<std::string> read_required_text(const base::cmdline::Matches& matches,
                                           std::string_view id) {
  auto value = matches.get_one(id);
  if (!value) return std::unexpected(missing_argument(id));
  return std::move(*value);
}

// The text becomes a path without touching the disk, so a path that does not exist still reads
// successfully.
ReadResult<std::filesystem::path> read_required_path(const base::cmdline::Matches& matches,
                                                     std::string_view id) {
  auto value = matches.get_one(id);
  if (!value) return std::unexpected(missing_argument(id));
  return std::filesystem::path(std::move(*value));
}

// A missing value is no usage error here; the calling reader decides what it means.
std::optional<std::string> read_optional_text(const base::cmdline::Matches& matches,
                                              std::string_view id) {
  return matches.get_one(id);
}

std::optional<std::filesystem::path> read_optional_path(const base::cmdline::Matches& matches,
                                                        std::string_view id) {
  auto value = matches.get_one(id);
  // Returning nothing keeps an argument that was not given distinct from one given as an empty
  // path.
  if (!value) return std::nullopt;
  return std::filesystem::path(std::move(*value));
}

}  // namespace tessaloom
