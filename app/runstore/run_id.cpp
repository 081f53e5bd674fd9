// Run ids: made from the graph's name, the start time and the process id, and checked when a verb
// is given one.
#include "app/runstore/run_id.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "app/event/payloads.hpp"
#include "base/record/record_messages.hpp"

namespace tessaloom {

std::string run_id_debug(const RunId& id) {
  return fmt::format("RunId({})", base::quote_debug_text(id.value));
}

std::string run_id_slug(std::string_view name) {
  std::string slug;
  slug.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte >= 'A' && byte <= 'Z') {
      slug.push_back(static_cast<char>(byte - 'A' + 'a'));
    } else if ((byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9')) {
      slug.push_back(static_cast<char>(byte));
    } else {
      slug.push_back('-');
    }
    // One hyphen per character: skip the continuation bytes of a multi-byte sequence.
    ++i;
    if (byte >= 0xC0) {
      while (i < name.size() && (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) ++i;
    }
  }
  const std::size_t first = slug.find_first_not_of('-');
  if (first == std::string::npos) return {};
  const std::size_t last = slug.find_last_not_of('-');
  return slug.substr(first, last - first + 1);
}

RunId new_run_id(std::string_view name, std::chrono::system_clock::time_point instant) {
  const pid_t pid = ::getpid();
  return RunId{fmt::format("{}-{}-{}", run_id_slug(name), unix_time_ms(instant), pid)};
}

AppResult<RunId> check_run_id(std::string_view text) {
  bool ok = !text.empty();
  for (char c : text) {
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) ok = false;
  }
  if (!ok) {
    return std::unexpected(AppError::config(fmt::format(
        "{} is not a run id: a run id is lowercase letters, digits, and hyphens, and this one "
        "would name a path outside the run store",
        base::quote_debug_text(text))));
  }
  return RunId{std::string(text)};
}

}  // namespace tessaloom
