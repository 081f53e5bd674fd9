// Harness identities: variant names, `harness:variant` texts and configuration section keys.
#include "driver/domain/harness/harness_identity.hpp"

#include <fmt/format.h>

#include "driver/domain/harness/harness_registry.hpp"
#include "base/text/ascii.hpp"

namespace bridlewick {

bool is_variant_name(std::string_view text) {
  // The empty test must come first, since `front()` on an empty view is undefined. The limit of 64
  // is the pattern's one leading character plus up to 63 more.
  if (text.empty() || text.size() > 64 || !base::is_ascii_alnum(text.front())) return false;
  for (char c : text.substr(1)) {
    if (!base::is_ascii_alnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

std::expected<std::string, std::string> check_variant_name(std::string_view text) {
  if (is_variant_name(text)) return std::string(text);
  return std::unexpected(
      fmt::format("invalid harness variant name `{}`; expected {}", text, kVariantNamePattern));
}

std::expected<void, std::string> check_harness_id(std::string_view text) {
  // Only the spelling is checked, so a well-formed id that the registry lacks passes.
  if (is_variant_name(text)) return {};
  return std::unexpected(
      fmt::format("invalid harness id `{}`; expected {}", text, kVariantNamePattern));
}

std::optional<HarnessIdentity> parse_harness_identity(std::string_view text) {
  std::size_t colon = text.find(':');
  // Without a colon the count is `npos`, which makes the base the whole text.
  std::string_view base = text.substr(0, colon);
  // "codex:" is refused for its empty variant, and "codex:a:b" because "a:b" still holds a colon.
  if (colon != std::string_view::npos && !is_variant_name(text.substr(colon + 1))) {
    return std::nullopt;
  }
  if (find_harness_descriptor(base) == nullptr) return std::nullopt;
  return HarnessIdentity(text);
}

std::string make_harness_id_error() {
  return fmt::format(
      "expected a harness id, optionally qualified by `:<variant>` (`{}`; variant {})",
      list_harness_ids(), kVariantNamePattern);
}

std::string_view identity_base(std::string_view identity) {
  // The result views the caller's characters, so it must not outlive them.
  return identity.substr(0, identity.find(':'));
}

std::optional<std::string> split_identity_variant(std::string_view identity) {
  std::size_t colon = identity.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // A trailing colon yields an empty string, not none; the variant is not validated here.
  return std::string(identity.substr(colon + 1));
}

std::optional<std::pair<std::string, std::string>> split_variant_selector(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // Neither half is checked: ":x" gives an empty base and "x".
  return std::pair{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

}  // namespace bridlewick
