#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json_writer.hpp"

namespace bridlewick {

// A session name that is already its own slug: lower-case ASCII letters and digits joined by
// single dashes. Only validate_session_name makes one.
class SessionName {
 public:
  const std::string& text() const { return text_; }
  bool operator==(const SessionName&) const = default;

 private:
  explicit SessionName(std::string text) : text_(std::move(text)) {}
  friend std::optional<SessionName> validate_session_name(std::string_view text);
  std::string text_;
};

// The name when it is non-empty and equals its own slug byte for byte; otherwise nothing.
std::optional<SessionName> validate_session_name(std::string_view text);

// The text of a session name that a stored record holds but that is not its own slug.
inline constexpr std::string_view kSessionNameError =
    "must be a non-empty session name of lowercase ASCII letters and digits joined by single "
    "dashes";

// A record field holding a session name: null is none, a string must be a session name, any
// other JSON type is an invalid-type error expecting "a string".
std::expected<std::optional<SessionName>, std::string> deserialize_session_name(
    const base::Json& value);

}  // namespace bridlewick
