#pragma once

// The values an `enum` or a `const` allows, kept when the schema is compiled. Internal to the
// schema module.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/crypto/keyed_hash.hpp"
#include "base/json/json_fwd.hpp"
#include "base/schema/canonical_json.hpp"

namespace base {

// The values of an `enum` (or the one of a `const`) as keyed sets, built once per schema, so that
// checking a value looks it up once instead of comparing it with each allowed value in turn: a
// text by its bytes, a number by its canonical form (1 and 1.0 alike), an array or object by the
// hash of its canonical form (see append_canonical), which a checker computes once for each value
// of the answer. Texts point into the schema's documents, which must outlive the set.
class AllowedValues {
 public:
  AllowedValues() = default;
  // The values of an `enum`'s array, or `value` alone for a `const`, their numbers as `texts`
  // (may be null) wrote them where it holds their texts.
  static AllowedValues of_list(const Json& values, const NumberTextsByAddress* texts = nullptr);
  static AllowedValues of_one(const Json& value, const NumberTextsByAddress* texts = nullptr);

  // How many distinct values the set holds.
  std::size_t size() const { return size_; }

  // Whether the text, number, boolean or null `value` is allowed (false for an array or object);
  // a number as `text` wrote it, where the reader kept that.
  bool holds_scalar(const Json& value, std::string_view text = {}) const;
  // Whether an allowed text has `bytes` bytes: a text of another length is turned away unread.
  bool holds_text_of(std::size_t bytes) const { return text_lengths_.contains(bytes); }

  // Whether an allowed array (`array`) or object has `size` items or members: one of another size
  // is turned away unread.
  bool holds_composite_of(bool array, std::size_t size) const {
    return (array ? array_sizes_ : object_sizes_).contains(size);
  }
  // The canonical forms of the allowed arrays and objects whose hash (canonical_hash) is `hash`:
  // a value of the answer is allowed when its form is one of them.
  auto forms_with_hash(std::uint64_t hash) const { return composites_.equal_range(hash); }

  // The hash of a canonical form, as the set keeps it.
  static std::uint64_t canonical_hash(std::string_view form) { return keyed_text_hash(form); }

 private:
  void add(const Json& value, const NumberTextsByAddress* texts);

  std::unordered_set<std::string_view, KeyedTextHash, std::equal_to<>> texts_;
  std::unordered_set<std::size_t> text_lengths_;
  std::unordered_set<std::string, KeyedTextHash, std::equal_to<>> numbers_;
  // The hashes are keyed already: they are their own buckets.
  struct Identity {
    std::size_t operator()(std::uint64_t hash) const noexcept { return hash; }
  };
  std::unordered_multimap<std::uint64_t, std::string, Identity> composites_;
  std::unordered_set<std::size_t> array_sizes_;
  std::unordered_set<std::size_t> object_sizes_;
  bool null_ = false;
  bool true_ = false;
  bool false_ = false;
  std::size_t size_ = 0;
};

}  // namespace base
