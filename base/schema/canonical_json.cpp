// The canonical form of JSON values: what `enum`, `const` and `uniqueItems` compare.

#include "base/schema/canonical_json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/crypto/keyed_hash.hpp"
#include "base/json/json.hpp"
#include "base/schema/decimal_multiple.hpp"

namespace base {

namespace {

// An object of more members than this is ordered by the keyed hashes of its names (each hashed
// once, then compared as numbers, which sit together in memory) rather than by the names
// themselves: sorting a large object by its names compares texts scattered over its storage, at
// up to 35 ns a comparison, and names that share a long start compare it again each time. Two
// equal objects have as many members, so they are always ordered alike.
constexpr std::size_t kOrderedByNameMembers = 32;

// How far ahead of what is being written (members, or pending steps) memory is asked for what
// will be read.
constexpr std::size_t kFetchedAhead = 8;

struct Member {
  std::uint64_t hash = 0;  // of the name, where members are ordered by it
  const std::string* name = nullptr;
  const Json* value = nullptr;
};

// What writing a value down has yet to do, the next at the back.
struct Step {
  const Json* value = nullptr;        // a value to write, or
  const std::string* name = nullptr;  // a member's name to write, or
  char close = 0;                     // the end of a container
};

// Asks memory for what the values a few steps ahead will read: a large object's members are met in
// an order of their own, and a member's array or object is two allocations away from it (the
// container, then its items), so each would otherwise wait for memory three times in turn. The
// value furthest ahead is fetched, the container of the one nearer, and the first items of the
// nearest, each by then in the caches.
void fetch_ahead(const std::vector<Step>& pending) {
  auto ahead = [&](std::size_t steps) -> const Json* {
    return pending.size() > steps ? pending[pending.size() - 1 - steps].value : nullptr;
  };
  if (const Json* far = ahead(3 * kFetchedAhead)) __builtin_prefetch(far);
  if (const Json* mid = ahead(2 * kFetchedAhead)) {
    if (mid->is_object()) __builtin_prefetch(&mid->get_ref<const Json::object_t&>());
    if (mid->is_array()) __builtin_prefetch(&mid->get_ref<const Json::array_t&>());
  }
  if (const Json* near = ahead(kFetchedAhead); near != nullptr && !near->empty()) {
    if (near->is_object()) __builtin_prefetch(&*near->get_ref<const Json::object_t&>().begin());
    if (near->is_array()) __builtin_prefetch(near->get_ref<const Json::array_t&>().data());
  }
}

// A text as the canonical form writes it: its length first, so it ends where it says.
void append_canonical_text(const std::string& text, std::string& out) {
  char mark[24] = {'s'};
  char* end = std::to_chars(mark + 1, mark + sizeof mark - 1, text.size()).ptr;
  *end++ = ':';
  out.append(mark, end);
  out.append(text);
}

// A value that is neither an array nor an object.
void append_canonical_scalar(const Json& value, std::string& out,
                             const NumberTextsByAddress* texts) {
  switch (value.type()) {
    case Json::value_t::null:
      out.push_back('n');
      break;
    case Json::value_t::boolean:
      out.push_back(value.get<bool>() ? 't' : 'f');
      break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      append_canonical_number(value, out, kept_number_text(value, texts));
      break;
    case Json::value_t::string:
      append_canonical_text(value.get_ref<const std::string&>(), out);
      break;
    default:
      // The reader makes no other kind of value.
      out.push_back('x');
      break;
  }
}

}  // namespace

std::string_view kept_number_text(const Json& number, const NumberTextsByAddress* texts) {
  if (texts == nullptr || texts->empty()) return {};
  const auto found = texts->find(&number);
  return found != texts->end() ? found->second : std::string_view();
}

// A number as the canonical form writes it: every number that equals an integer of 64 bits (1,
// 1.0, 1e2) as that integer in decimals, which JSON Schema holds equal exactly when their
// values are; any other double by its bits, which two such doubles share exactly when they are
// equal (zero, the one double with two bit patterns, is an integer). A number whose text the
// reader kept is what its text wrote: an integer of 64 bits as that integer, any other as its
// significant digits and the power of ten they are scaled by. The reader keeps the text of every
// float whose double may hold another number than it wrote, so a kept text never writes a number
// that one not kept does, but for integers.
void append_canonical_number(const Json& value, std::string& out, std::string_view text) {
  if (!text.empty()) {
    const DecimalDigits decimal = decimal_digits(text);
    const bool negative = text.starts_with('-');
    if (decimal.significant == 0) {
      out.append("i0;");
      return;
    }
    const std::string_view digits = std::string_view(decimal.digits).substr(0, decimal.significant);
    const long long exponent =
        decimal.exponent + static_cast<long long>(decimal.digits.size() - decimal.significant);
    if (exponent >= 0 && digits.size() + static_cast<std::size_t>(exponent) <= 20) {
      std::string whole(digits);
      whole.append(static_cast<std::size_t>(exponent), '0');
      std::uint64_t magnitude = 0;
      const auto [end, error] =
          std::from_chars(whole.data(), whole.data() + whole.size(), magnitude);
      if (error == std::errc() && (!negative || magnitude <= std::uint64_t{1} << 63)) {
        fmt::format_to(std::back_inserter(out), "i{}{};", negative ? "-" : "", whole);
        return;
      }
    }
    fmt::format_to(std::back_inserter(out), "e{}{}e{};", negative ? "-" : "", digits, exponent);
    return;
  }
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
CanonicalWork append_canonical(const Json& value, std::string& out,
                               const NumberTextsByAddress* texts) {
  CanonicalWork work;
  // A lone number or text, as most items and allowed values are, is written without the walk.
  if (value.is_number()) {
    append_canonical_number(value, out, kept_number_text(value, texts));
    work.values = 1;
    return work;
  }
  if (value.is_string()) {
    append_canonical_text(value.get_ref<const std::string&>(), out);
    work.values = 1;
    return work;
  }
  std::vector<Step> pending{{.value = &value}};
  std::vector<Member> members;
  while (!pending.empty()) {
    fetch_ahead(pending);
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
    ++work.values;
    switch (at.type()) {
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
        if (at.size() <= kOrderedByNameMembers) {
          for (auto member = at.begin(); member != at.end(); ++member) {
            members.push_back({.name = &member.key(), .value = &member.value()});
          }
          std::sort(members.begin(), members.end(), [&](const Member& a, const Member& b) {
            ++work.comparisons;
            return *a.name < *b.name;
          });
        } else {
          for (auto member = at.begin(); member != at.end(); ++member) {
            members.push_back({keyed_text_hash(member.key()), &member.key(), &member.value()});
          }
          std::sort(members.begin(), members.end(), [&](const Member& a, const Member& b) {
            ++work.comparisons;
            return a.hash != b.hash ? a.hash < b.hash : *a.name < *b.name;
          });
        }
        {
          // The members up to the first container are written at once, each name fetched a few
          // members ahead: a large object's members are met in an order of their own, and
          // otherwise each waits for its storage to come from memory, and passes through the
          // pending steps on the way.
          std::size_t written = 0;
          for (; written < members.size(); ++written) {
            if (written + kFetchedAhead < members.size()) {
              __builtin_prefetch(members[written + kFetchedAhead].name);
            }
            const Json& member = *members[written].value;
            if (member.is_array() || member.is_object()) break;
            append_canonical_text(*members[written].name, out);
            ++work.values;
            append_canonical_scalar(member, out, texts);
          }
          for (auto member = members.rbegin(); member != members.rend() - written; ++member) {
            pending.push_back({.value = member->value});
            pending.push_back({.name = member->name});
          }
        }
        break;
      default:
        append_canonical_scalar(at, out, texts);
        break;
    }
  }
  return work;
}

}  // namespace base
