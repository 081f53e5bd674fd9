// Joining a relative path onto a base directory with `.` and `..` resolved lexically, as member
// configuration references are written.
#include "app/member_config/join_normalized.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/text/utf8.hpp"

namespace tessaloom {
namespace {

// Both kinds of slash count at the end of a base, although `components` splits at "/" only.
bool is_separator(char c) {
  return c == '/' || c == '\\';
}

// The "/"-separated components of a path, without "." and empty ones; ".." stays where it is.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // For the last part `end` is clipped to the size, so `start` moves one past it and ends the
  // loop. "a//./b/" gives "a" and "b".
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(part);
    start = end + 1;
  }
  return out;
}

std::optional<std::string> working_directory() {
  std::vector<char> buffer(4096);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) return std::string(buffer.data());
    // Only a buffer that is too small is retried, at double the size; other failures give no
    // value.
    if (errno != ERANGE) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

std::string absolute_base(std::string_view base) {
  if (base.starts_with('/')) return std::string(base);
  auto cwd = working_directory();
  // Without a working directory the base stays relative.
  if (!cwd) return std::string(base);
  std::string out = std::move(*cwd);
  for (const auto part : components(base)) {
    if (!out.ends_with('/')) out += '/';
    out += part;
  }
  // `components` drops a trailing slash, so it is put back.
  if (base.ends_with('/') && !out.ends_with('/')) out += '/';
  return out;
}

}  // namespace

std::string join_normalized(std::optional<std::string_view> base, std::string_view path) {
  if (!base || path.empty() || path.starts_with('/')) return std::string(path);
  const std::string root = base::utf8_lossy(absolute_base(*base));
  const auto last = root.find_last_of("/\\");
  const char separator = last == std::string::npos ? '/' : root[last];
  std::string out = root;
  // A base such as "/" already ends in a separator and gets no second one. A path of only "." adds
  // no part, so base "/a" gives "/a/".
  if (out.empty() || !is_separator(out.back())) out += separator;
  bool first = true;
  for (const auto part : components(path)) {
    if (!first) out += separator;
    out += part;
    first = false;
  }
  return out;
}

}  // namespace tessaloom
