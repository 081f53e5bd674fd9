#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <variant>

#include "app/program/exit_codes.hpp"

namespace tessaloom {

// The failure of the invocation or of its configuration (kExitRefused).
struct ConfigError {
  std::string text;
};

// A member that ran and failed (kExitFailed).
struct MemberError {
  std::string member;
  std::string message;
};

// A run that started and could not keep its own account, such as a record.json the disk would not
// take (kExitFailed): nothing of the configuration was wrong, and the text says what failed.
struct RunError {
  std::string text;
};

struct AppError {
  std::variant<ConfigError, MemberError, RunError> error;

  static AppError config(std::string text) { return AppError{ConfigError{std::move(text)}}; }
  static AppError member(std::string member, std::string message) {
    return AppError{MemberError{std::move(member), std::move(message)}};
  }
  static AppError run(std::string text) { return AppError{RunError{std::move(text)}}; }

  bool is_config() const { return std::holds_alternative<ConfigError>(error); }
  int exit_status() const { return is_config() ? kExitRefused : kExitFailed; }
};

// A failure of the configuration, as its readers and checkers report each finding.
inline AppError config_error(std::string text) {
  return AppError::config(std::move(text));
}

template <typename T>
using AppResult = std::expected<T, AppError>;

// The error's only text form.
std::string fmt_app_error(const AppError& error);

// A subcommand's code as the process status: below 256 unchanged, otherwise 1.
int exit_status_for_code(std::uint32_t code);

// The process status for what the dispatcher returned: the code's status, or the error's.
int exit_status_for(const AppResult<std::uint32_t>& result);

// The line that reports an error on standard error: "tessaloom: ", its text and a newline, every
// control character but line feed and tab and every bidirectional control shown as \u{hex}.
std::string error_line(const AppError& error);

}  // namespace tessaloom
