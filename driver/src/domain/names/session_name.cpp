/*
 * Accepts session names without ever repairing them, both from plain text and from a JSON field.
 */
#include "driver/domain/names/session_name.hpp"

#include "base/record/record_messages.hpp"
#include "driver/domain/names/slug.hpp"

namespace bridlewick {

std::optional<SessionName> validate_session_name(std::string_view text) {
  // "My Run" has the slug "my-run", differs from it and is refused; "my-run" equals its slug and
  // passes.
  if (text.empty() || slugify(text) != text) return std::nullopt;
  return SessionName(std::string(text));
}

std::expected<std::optional<SessionName>, std::string> deserialize_session_name(
    const base::Json& value) {
  // Null is a success holding no name, distinct from the error results below.
  if (value.is_null()) return std::optional<SessionName>{};
  if (!value.is_string()) return std::unexpected(base::invalid_type_message(value, "a string"));
  auto name = validate_session_name(value.get_ref<const std::string&>());
  if (!name) return std::unexpected(std::string(kSessionNameError));
  return std::optional<SessionName>(std::move(*name));
}

}  // namespace bridlewick
