/*
 * Writes one key of a compact JSON object; an absent value becomes null, while an empty string
 * stays a quoted empty string.
 */
#include "app/event/compact_json.hpp"

namespace tessaloom {

void write_opt_str_entry(std::string& out, bool& first, std::string_view key,
                         const std::optional<std::string>& value) {
  if (!first) out.push_back(',');
  first = false;
  write_json_string(out, key);
  out.push_back(':');
  if (value) {
    write_json_string(out, *value);
  } else {
    out.append("null");
  }
}

}  // namespace tessaloom
