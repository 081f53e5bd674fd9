#pragma once

#include <cstdint>
#include <string>

#include "app/cli/app_error.hpp"

namespace tessaloom {

// A subcommand's code as the process status: below 256 unchanged, otherwise 1.
int exit_status_for_code(std::uint32_t code);

// The process status for what the dispatcher returned: the code's status, or the error's.
int exit_status_for(const AppResult<std::uint32_t>& result);

// The line that reports an error on standard error: "tessaloom: ", its text and a newline.
std::string error_line(const AppError& error);

}  // namespace tessaloom
