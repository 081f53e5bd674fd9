// The hand-written compact JSON object of stored records and events: keys in the writer's order,
// values in the JSON writer's forms.
#include "base/json/compact_object.hpp"

#include <fmt/format.h>

#include <cmath>
#include <iterator>

#include "base/json/json_writer.hpp"

namespace base {

// Each member starts in key(), which writes the separating comma, the escaped name and the colon;
// its value is then appended straight to the caller's string. An absent value becomes null in the
// _or_null methods, while the _if methods add nothing, not even the key. Names are not checked for
// duplicates, and the text is complete JSON only after close(), so until then anything else
// appended to the same string lands inside the object.
void append_u128(std::string& out, unsigned __int128 value) {
  // The largest value, 2^128 - 1, has 39 digits, so 40 are enough; no terminator is stored.
  char digits[40];
  int n = 0;
  // The body runs at least once so that 0 gives "0". Digits come lowest first: 120 is stored as
  // '0', '2', '1', and the loop below reads them backwards.
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  while (n > 0) out.push_back(digits[--n]);
}

std::string u128_to_string(unsigned __int128 value) {
  std::string out;
  append_u128(out, value);
  return out;
}

void CompactObject::key(std::string_view name) {
  if (!first_) out_.push_back(',');
  first_ = false;
  append_json_string(out_, name);
  out_.push_back(':');
}

void CompactObject::text(std::string_view key_name, std::string_view value) {
  key(key_name);
  append_json_string(out_, value);
}

void CompactObject::text_or_null(std::string_view key_name,
                                 const std::optional<std::string>& value) {
  if (value) {
    text(key_name, *value);
  } else {
    null(key_name);
  }
}

void CompactObject::text_if(std::string_view key_name, const std::optional<std::string>& value) {
  if (value) text(key_name, *value);
}

void CompactObject::u64(std::string_view key_name, std::uint64_t value) {
  key(key_name);
  // A plain "{}" ignores the locale, so no digit grouping gets into the number.
  fmt::format_to(std::back_inserter(out_), "{}", value);
}

void CompactObject::u64_or_null(std::string_view key_name,
                                const std::optional<std::uint64_t>& value) {
  if (value) {
    u64(key_name, *value);
  } else {
    null(key_name);
  }
}

void CompactObject::u128(std::string_view key_name, unsigned __int128 value) {
  key(key_name);
  append_u128(out_, value);
}

void CompactObject::u128_or_null(std::string_view key_name,
                                 const std::optional<unsigned __int128>& value) {
  if (value) {
    u128(key_name, *value);
  } else {
    null(key_name);
  }
}

void CompactObject::u128_if(std::string_view key_name,
                            const std::optional<unsigned __int128>& value) {
  if (value) u128(key_name, *value);
}

void CompactObject::i32_or_null(std::string_view key_name,
                                const std::optional<std::int32_t>& value) {
  key(key_name);
  if (value) {
    fmt::format_to(std::back_inserter(out_), "{}", *value);
  } else {
    out_.append("null");
  }
}

void CompactObject::f64_or_null(std::string_view key_name, const std::optional<double>& value) {
  // As the generic writer: the shortest text that reads back as the same double, ".0" kept on
  // whole numbers, and null for a value that is not finite.
  key(key_name);
  // Presence is tested first because reading an empty optional is undefined; an absent value and a
  // NaN both end as null.
  out_.append(value && std::isfinite(*value) ? format_shortest_double(*value) : "null");
}

void CompactObject::null(std::string_view key_name) {
  key(key_name);
  out_.append("null");
}

void CompactObject::json(std::string_view key_name, const Json& value) {
  key(key_name);
  append_compact_json(out_, value);
}

void append_json_text_list(std::string& out, std::span<const std::string> texts) {
  append_json_list(out, texts, [](std::string& into, const std::string& text) {
    append_json_string(into, text);
  });
}

void CompactObject::text_list(std::string_view key_name, std::span<const std::string> texts) {
  key(key_name);
  append_json_text_list(out_, texts);
}

// The text is neither escaped nor checked: it must be exactly one complete JSON value, since an
// empty one would leave the key without a value.
void CompactObject::raw(std::string_view key_name, std::string_view json_text) {
  key(key_name);
  out_.append(json_text);
}

}  // namespace base
