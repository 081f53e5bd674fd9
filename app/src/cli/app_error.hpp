#pragma once

#include <expected>
#include <string>
#include <variant>

namespace tessaloom {

// The failure of the invocation or of its configuration (exit status 2).
struct ConfigError {
  std::string text;
};

// A member that ran and failed (exit status 1).
struct MemberError {
  std::string member;
  std::string message;
};

struct AppError {
  std::variant<ConfigError, MemberError> error;

  static AppError config(std::string text) { return AppError{ConfigError{std::move(text)}}; }
  static AppError member(std::string member, std::string message) {
    return AppError{MemberError{std::move(member), std::move(message)}};
  }

  bool is_config() const { return std::holds_alternative<ConfigError>(error); }
  int exit_status() const { return is_config() ? 2 : 1; }
};

template <typename T>
using AppResult = std::expected<T, AppError>;

// The error's only text form.
std::string fmt_app_error(const AppError& error);

}  // namespace tessaloom
