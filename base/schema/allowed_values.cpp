// The keyed sets of an `enum`'s or a `const`'s values.

#include "base/schema/allowed_values.hpp"

#include <algorithm>

#include "base/json/json.hpp"
#include "base/schema/canonical_json.hpp"

namespace base {

// Collects the allowed values into one set per kind and answers scalar lookups against them.
// Building and looking up write numbers in the same canonical form, so the two must stay alike for
// a match to be found. Anything but an array given as the list yields an empty set.
AllowedValues AllowedValues::of_list(const Json& values, const NumberTextsByAddress* texts) {
  AllowedValues set;
  if (values.is_array()) {
    // Iterating by reference matters: kept number texts are found by the value's address, and the
    // text set holds views into these strings.
    for (const Json& value : values) set.add(value, texts);
  }
  return set;
}

AllowedValues AllowedValues::of_one(const Json& value, const NumberTextsByAddress* texts) {
  AllowedValues set;
  // An array here is one allowed value, not a list of them.
  set.add(value, texts);
  return set;
}

void AllowedValues::add(const Json& value, const NumberTextsByAddress* texts) {
  bool added = false;
  switch (value.type()) {
    case Json::value_t::null:
      // exchange returns the earlier flag, so only the first null counts as added.
      added = !std::exchange(null_, true);
      break;
    case Json::value_t::boolean:
      added = !std::exchange(value.get<bool>() ? true_ : false_, true);
      break;
    case Json::value_t::string:
      added = texts_.insert(value.get_ref<const std::string&>()).second;
      text_lengths_.insert(value.get_ref<const std::string&>().size());
      break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: {
      std::string form;
      // 1 and 1.0 both become "i1;", so the list [1, 1.0, "1"] ends with size 2.
      append_canonical_number(value, form, kept_number_text(value, texts));
      added = numbers_.insert(std::move(form)).second;
      break;
    }
    case Json::value_t::array:
    case Json::value_t::object: {
      std::string form;
      append_canonical(value, form, texts);
      const std::uint64_t hash = canonical_hash(form);
      const auto [first, last] = composites_.equal_range(hash);
      // Different forms may share a hash, so the forms themselves decide whether this is a repeat.
      added = std::none_of(first, last, [&](const auto& kept) { return kept.second == form; });
      if (added) composites_.emplace(hash, std::move(form));
      (value.is_array() ? array_sizes_ : object_sizes_).insert(value.size());
      break;
    }
    default:
      break;
  }
  if (added) ++size_;
}

bool AllowedValues::holds_scalar(const Json& value, std::string_view text) const {
  switch (value.type()) {
    case Json::value_t::null:
      return null_;
    case Json::value_t::boolean:
      return value.get<bool>() ? true_ : false_;
    case Json::value_t::string:
      return texts_.contains(std::string_view(value.get_ref<const std::string&>()));
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: {
      // With no allowed numbers, the canonical form need not be built.
      if (numbers_.empty()) return false;
      std::string form;
      append_canonical_number(value, form, text);
      return numbers_.contains(std::string_view(form));
    }
    default:
      return false;
  }
}

}  // namespace base
