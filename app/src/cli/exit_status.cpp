/*
 * Turns a subcommand's result into a process exit status and an error into printable text.
 */
#include "app/cli/exit_status.hpp"

namespace tessaloom {

int exit_status_for_code(std::uint32_t code) {
  // POSIX keeps the low eight bits, so 256 passed through would read as 0, success.
  return code < 256 ? static_cast<int>(code) : 1;
}

int exit_status_for(const AppResult<std::uint32_t>& result) {
  if (result) return exit_status_for_code(*result);
  return result.error().exit_status();
}

std::string error_line(const AppError& error) {
  return "tessaloom: " + fmt_app_error(error) + "\n";
}

}  // namespace tessaloom
