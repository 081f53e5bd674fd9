// The canonical form of JSON values: what `enum`, `const` and `uniqueItems` compare.

#include "base/schema/canonical_json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include "base/json/json.hpp"

namespace base {

namespace {

// A text as the canonical form writes it: its length first, so it ends where it says.
void append_canonical_text(const std::string& text, std::string& out) {
  out.push_back('s');
  fmt::format_to(std::back_inserter(out), "{}:", text.size());
  out.append(text);
}

}  // namespace

// A number as the canonical form writes it: every number that equals an integer of 64 bits (1,
// 1.0, 1e2) as that integer in decimals, which JSON Schema holds equal exactly when their
// values are; any other double by its bits, which two such doubles share exactly when they are
// equal (zero, the one double with two bit patterns, is an integer).
void append_canonical_number(const Json& value, std::string& out) {
  if (value.is_number_unsigned()) {
    fmt::format_to(std::back_inserter(out), "i{};", value.get<std::uint64_t>());
    return;
  }
  if (value.is_number_integer()) {
    fmt::format_to(std::back_inserter(out), "i{};", value.get<std::int64_t>());
    return;
  }
  const double number = value.get<double>();
  if (std::isfinite(number) && std::floor(number) == number && number >= -0x1p63 &&
      number < 0x1p64) {
    if (number < 0) {
      fmt::format_to(std::back_inserter(out), "i{};", static_cast<std::int64_t>(number));
    } else {
      fmt::format_to(std::back_inserter(out), "i{};", static_cast<std::uint64_t>(number));
    }
    return;
  }
  char bits[sizeof number];
  std::memcpy(bits, &number, sizeof number);
  out.push_back('d');
  out.append(bits, sizeof bits);
}

// A number or a text says where it ends by its form, a container by a closing mark no value starts
// with.
std::size_t append_canonical(const Json& value, std::string& out) {
  // A lone number or text, as most items and allowed values are, is written without the walk.
  if (value.is_number()) {
    append_canonical_number(value, out);
    return 1;
  }
  if (value.is_string()) {
    append_canonical_text(value.get_ref<const std::string&>(), out);
    return 1;
  }
  struct Step {
    const Json* value = nullptr;        // a value to write, or
    const std::string* name = nullptr;  // a member's name to write, or
    char close = 0;                     // the end of a container
  };
  std::vector<Step> pending{{.value = &value}};
  std::vector<std::pair<const std::string*, const Json*>> members;
  std::size_t values = 0;
  while (!pending.empty()) {
    const Step step = pending.back();
    pending.pop_back();
    if (step.close != 0) {
      out.push_back(step.close);
      continue;
    }
    if (step.name != nullptr) {
      append_canonical_text(*step.name, out);
      continue;
    }
    const Json& at = *step.value;
    ++values;
    switch (at.type()) {
      case Json::value_t::null:
        out.push_back('n');
        break;
      case Json::value_t::boolean:
        out.push_back(at.get<bool>() ? 't' : 'f');
        break;
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
      case Json::value_t::number_float:
        append_canonical_number(at, out);
        break;
      case Json::value_t::string:
        append_canonical_text(at.get_ref<const std::string&>(), out);
        break;
      case Json::value_t::array:
        out.push_back('[');
        pending.push_back({.close = ']'});
        for (auto item = at.rbegin(); item != at.rend(); ++item)
          pending.push_back({.value = &*item});
        break;
      case Json::value_t::object:
        out.push_back('{');
        pending.push_back({.close = '}'});
        members.clear();
        for (auto member = at.begin(); member != at.end(); ++member) {
          members.emplace_back(&member.key(), &member.value());
        }
        std::sort(members.begin(), members.end(),
                  [](const auto& a, const auto& b) { return *a.first < *b.first; });
        for (auto member = members.rbegin(); member != members.rend(); ++member) {
          pending.push_back({.value = member->second});
          pending.push_back({.name = member->first});
        }
        break;
      default:
        // The reader makes no other kind of value.
        out.push_back('x');
        break;
    }
  }
  return values;
}

}  // namespace base
