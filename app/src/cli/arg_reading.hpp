#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cmdline/command_spec.hpp"
#include "base/cmdline/matches.hpp"

namespace tessaloom {

// Readers of one subcommand's matches: a record, or the text of a usage error.
template <typename T>
using ReadResult = std::expected<T, std::string>;

ReadResult<std::string> read_required_text(const base::cmdline::Matches& matches,
                                           std::string_view id);
ReadResult<std::filesystem::path> read_required_path(const base::cmdline::Matches& matches,
                                                     std::string_view id);
std::optional<std::string> read_optional_text(const base::cmdline::Matches& matches,
                                              std::string_view id);
std::optional<std::filesystem::path> read_optional_path(const base::cmdline::Matches& matches,
                                                        std::string_view id);

// "the following required argument was not provided: {}"
std::string missing_argument(std::string_view id);

}  // namespace tessaloom
