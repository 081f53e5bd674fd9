// The sparse record of numbers' texts, and its walk against the value it was read with.
#include "base/json/json_number_texts.hpp"

#include <algorithm>
#include <utility>

#include "base/json/json.hpp"

namespace base {

const JsonNumberTexts* JsonNumberTexts::part(std::size_t at) const {
  const auto found = std::lower_bound(
      parts.begin(), parts.end(), at,
      [](const JsonNumberTexts& part, std::size_t position) { return part.position < position; });
  return found != parts.end() && found->position == at ? &*found : nullptr;
}

std::unordered_map<const Json*, std::string_view> number_texts_by_address(
    const Json& value, const JsonNumberTexts& texts) {
  std::unordered_map<const Json*, std::string_view> out;
  // Without recursion: a value may nest deeper than the thread's stack allows.
  std::vector<std::pair<const Json*, const JsonNumberTexts*>> pending{{&value, &texts}};
  while (!pending.empty()) {
    const auto [at, kept] = pending.back();
    pending.pop_back();
    if (!kept->text.empty() && at->is_number()) out.emplace(at, kept->text);
    if (!at->is_array() && !at->is_object()) continue;
    for (const JsonNumberTexts& part : kept->parts) {
      if (part.position >= at->size()) break;
      if (at->is_array()) {
        pending.emplace_back(&(*at)[part.position], &part);
      } else {
        // The object's storage is a list: a member is reached by its position at once.
        const auto& members =
            static_cast<const Json::object_t::Container&>(at->get_ref<const Json::object_t&>());
        pending.emplace_back(&members[part.position].second, &part);
      }
    }
  }
  return out;
}

}  // namespace base
