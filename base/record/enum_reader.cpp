// Enumerations in records: a word, or a single-key map naming it, in both typing dialects.
#include "base/record/enum_reader.hpp"

#include <optional>

#include <fmt/format.h>

#include "base/record/record_messages.hpp"
#include "base/json/json_writer.hpp"

namespace base {
namespace {

// Compares byte for byte and returns the first match, so a repeated word yields its lowest index.
// Callers turn that index into an enum value, which makes the order of `words` significant.
std::optional<std::size_t> find_word(std::span<const std::string_view> words,
                                     std::string_view word) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == word) return i;
  }
  return std::nullopt;
}

// Both dialects end here for a plain word; only the refusal differs. For words a and b, YAML text
// says "expected one of a, b" and the other dialect "expected `a` or `b`".
RecordResult<std::size_t> match_word(const ValueRef& at, std::span<const std::string_view> words,
                                     std::string_view word) {
  if (auto index = find_word(words, word)) return *index;
  if (at.dialect() == Dialect::yaml_text) {
    return std::unexpected(
        at.error(fmt::format("unknown variant `{}`, expected {}", word, list_names_plain(words))));
  }
  return std::unexpected(at.error(unknown_variant_message(word, words)));
}

RecordResult<std::size_t> read_yaml_enum(const ValueRef& v,
                                         std::span<const std::string_view> words) {
  const Json& j = v.json();
  if (j.is_array())
    return std::unexpected(v.error("externally tagged enum expected scalar or mapping"));
  // Emptiness is ruled out first because child(0) and begin() below need an entry.
  if (j.is_object()) {
    if (j.empty())
      return std::unexpected(v.error("invalid value: map, expected map with a single key"));
    if (j.size() > 1) {
      return std::unexpected(v.error("expected end of mapping after enum variant value"));
    }
    const ValueRef value = v.child(0);
    // Prepared with the key's own position, so that an unknown word is reported there and not at
    // the mapping. The key is checked before its value: with both wrong, the key's error wins.
    RecordError key_error{"", v.key_pos(0)};
    auto index = find_word(words, j.begin().key());
    if (!index) {
      key_error.message = fmt::format("unknown variant `{}`, expected {}", j.begin().key(),
                                      list_names_plain(words));
      return std::unexpected(std::move(key_error));
    }
    if (!value.json().is_null()) {
      return std::unexpected(value.error("unexpected value for unit enum variant"));
    }
    return *index;
  }
  const auto raw = v.raw_text();
  // Without raw text the compact JSON stands in as the word: a boolean true is looked up as `true`
  // and, if not listed, refused as an unknown variant, not as a wrong type.
  const std::string word = raw ? std::string(*raw) : to_compact_json(j);
  return match_word(v, words, word);
}

}  // namespace

RecordResult<std::size_t> read_enum_index(const ValueRef& v,
                                          std::span<const std::string_view> words) {
  if (v.dialect() == Dialect::yaml_text) return read_yaml_enum(v, words);
  const Json& j = v.json();
  if (j.is_string()) return match_word(v, words, j.get_ref<const std::string&>());
  if (j.is_object()) {
    // One test refuses both the empty and the many-key map, so begin() and child(0) below have
    // exactly one entry to read.
    if (j.size() != 1) {
      return std::unexpected(v.error("invalid value: map, expected map with a single key"));
    }
    auto index = find_word(words, j.begin().key());
    if (!index) {
      return std::unexpected(
          RecordError{unknown_variant_message(j.begin().key(), words), v.key_pos(0)});
    }
    const ValueRef value = v.child(0);
    // {"a": null} reads the same as "a", while {"a": 1} is refused at the value with "unit" as the
    // expected type.
    if (!value.json().is_null()) return std::unexpected(value.type_error("unit"));
    return *index;
  }
  return std::unexpected(v.type_error("string or map"));
}

}  // namespace base
