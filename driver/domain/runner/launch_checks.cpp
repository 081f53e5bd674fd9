// Two checks the harness-server code makes before it launches a server or builds a query.
#include "driver/domain/runner/launch_checks.hpp"

#include <fmt/format.h>

#include "base/text/utf8.hpp"

namespace bridlewick {

// Both functions return either the checked value or an error text. new_launch_argv tests for an
// empty list first, because front() on an empty vector is undefined; words after the first may be
// blank.
std::expected<LaunchArgv, std::string> new_launch_argv(std::vector<std::string> words) {
  if (words.empty() || base::is_blank(words.front())) {
    return std::unexpected(std::string("a launch argv must name a program"));
  }
  LaunchArgv argv;
  argv.words_ = std::move(words);
  return argv;
}

std::expected<std::string, std::string> check_client_id(std::string_view text) {
  if (text.empty() || text.size() > 128) {
    return std::unexpected(fmt::format("`{}` is not a usable client id", text));
  }
  // Works byte by byte, so a multi-byte letter is refused at its first byte, as is an underscore.
  for (char c : text) {
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!allowed) {
      return std::unexpected(
          fmt::format("`{}` carries characters no query parameter may hold", text));
    }
  }
  return std::string(text);
}

}  // namespace bridlewick
