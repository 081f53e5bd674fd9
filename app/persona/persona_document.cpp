// Small helpers shared by the persona check and the persona merge: value kinds as messages name
// them, and trimming.
#include "app/persona/persona_document.hpp"

#include "base/json/json.hpp"
#include "base/text/utf8.hpp"
#include "base/json/json.hpp"

namespace tessaloom::persona_detail {

std::string_view kind_name(const base::Json& value) {
  if (value.is_boolean()) return "a boolean";
  if (value.is_number()) return "a number";
  if (value.is_string()) return "a string";
  if (value.is_array()) return "a list";
  if (value.is_object()) return "a mapping";
  return "null";
}

std::string_view trim_end(std::string_view text) {
  const std::string_view trimmed = base::trim_white_space(text);
  if (trimmed.empty()) return text.substr(0, 0);
  const std::size_t end = static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size();
  return text.substr(0, end);
}

}  // namespace tessaloom::persona_detail
