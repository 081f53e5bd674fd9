// The program's error: its kinds, the line it is reported with and the exit status each gives.
#include "app/program/app_error.hpp"

#include <fmt/format.h>

#include "base/text/quote.hpp"

namespace tessaloom {

std::string fmt_app_error(const AppError& error) {
  if (const auto* config = std::get_if<ConfigError>(&error.error)) {
    return fmt::format("invalid config: {}", config->text);
  }
  if (const auto* run = std::get_if<RunError>(&error.error)) return run->text;
  const auto& member = std::get<MemberError>(error.error);
  return fmt::format("member '{}' failed: {}", member.member, member.message);
}

int exit_status_for_code(std::uint32_t code) {
  return code < 256 ? static_cast<int>(code) : 1;
}

int exit_status_for(const AppResult<std::uint32_t>& result) {
  if (result) return exit_status_for_code(*result);
  return result.error().exit_status();
}

std::string error_line(const AppError& error) {
  // Errors quote what documents and agents wrote; the terminal is shown those texts, never told
  // what to do by them.
  return "tessaloom: " + base::visible_controls(fmt_app_error(error)) + "\n";
}

}  // namespace tessaloom
