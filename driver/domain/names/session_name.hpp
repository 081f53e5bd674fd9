#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json_writer.hpp"

namespace bridlewick {

// A file-name-safe slug of any name: ASCII letters and digits kept and lower-cased, every run
// of other characters between two kept ones one "-", nothing at either end; "session" when
// nothing is kept. A name with characters beyond ASCII adds "-" and 16 hexadecimal digits of the
// SHA-256 of the name folded the same way but with those characters kept, so names that differ
// in any letter of any script have two slugs. No length limit, so distinct long names never
// collide by truncation. The digest is libcrypto's, so a name beyond ASCII can fail to take it:
// the error says why.
std::expected<std::string, std::string> slugify(std::string_view name);

// The size of `slugify`'s slug, told without the digest it may hold.
std::size_t slug_size(std::string_view name);

// The slug earlier versions gave a name: `slugify`'s without the digest, so names that differ
// only in characters beyond ASCII share it. For a name of ASCII alone it is `slugify`'s.
std::string ascii_slug(std::string_view name);

// The directory name of a project (its canonical path as text) in the history and session
// stores: ASCII letters (case kept), digits, "_" and "." kept, runs of anything else one "-";
// "project" when nothing is kept.
std::string project_slug(std::string_view path_text);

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
