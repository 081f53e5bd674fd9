// Names of control sockets: the session's slug when it fits the address limit, a shortened
// slug with a hash when it does not.
#include "driver/domain/control/socket_name.hpp"

#include <fmt/format.h>

#include "base/error/try.hpp"
#include "driver/domain/names/session_name.hpp"

namespace bridlewick {

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char byte : bytes) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string socket_hash_digits(std::string_view bytes) {
  return fmt::format("{:016x}", fnv1a64(bytes)).substr(0, 12);
}

namespace {

std::optional<std::string> shorten_slug(const std::string& slug, std::size_t budget) {
  if (slug.size() + 5 <= budget) return slug + ".sock";
  if (budget < 17) return std::nullopt;
  const std::string hash = socket_hash_digits(slug);
  const std::size_t keep = budget == 17 ? 0 : budget - 18;
  // The slug is ASCII, so a byte prefix is a character prefix.
  std::string prefix = slug.substr(0, std::min(keep, slug.size()));
  while (!prefix.empty() && prefix.back() == '-') prefix.pop_back();
  if (prefix.empty()) return hash + ".sock";
  return prefix + "-" + hash + ".sock";
}

}  // namespace

std::expected<std::optional<std::string>, std::string> shorten_socket_name(
    std::string_view session_name, std::size_t budget) {
  return shorten_slug(BASE_TRY(slugify(session_name)), budget);
}

std::expected<ControlSocketPath, std::string> control_socket_path(
    const std::filesystem::path& session_store, std::string_view session_name) {
  const std::string slug = BASE_TRY(slugify(session_name));
  const std::filesystem::path dir = session_store / "control";
  const std::size_t joined = (dir / "x").native().size();
  const std::size_t budget = joined > kSunPathLimit ? 0 : kSunPathLimit - joined;
  if (auto name = shorten_slug(slug, budget)) return ControlSocketPath{dir / *name, true};
  return ControlSocketPath{dir / (socket_hash_digits(slug) + ".sock"), false};
}

}  // namespace bridlewick
