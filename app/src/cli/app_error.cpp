/*
 * Words an AppError as one text, chosen by the alternative its variant holds.
 */
#include "app/cli/app_error.hpp"

#include <fmt/format.h>

namespace tessaloom {

std::string fmt_app_error(const AppError& error) {
  if (const auto* config = std::get_if<ConfigError>(&error.error)) {
    return fmt::format("invalid config: {}", config->text);
  }
  // Only MemberError is left here; a third alternative would make this std::get throw.
  const auto& member = std::get<MemberError>(error.error);
  return fmt::format("member '{}' failed: {}", member.member, member.message);
}

}  // namespace tessaloom
