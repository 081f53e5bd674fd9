#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "base/record/record_error.hpp"
#include "base/record/value_ref.hpp"
#include "base/error/try.hpp"

namespace base {

template <class E>
struct EnumWord {
  std::string_view word;
  E value;
};

// Which word of `words` the value names: the word as text, or a mapping with that word as its
// only key and null as its value. Words match byte for byte.
RecordResult<std::size_t> read_enum_index(const ValueRef& v,
                                          std::span<const std::string_view> words);

template <class E, std::size_t N>
RecordResult<E> read_enum(const ValueRef& v, const std::array<EnumWord<E>, N>& words) {
  std::array<std::string_view, N> names{};
  for (std::size_t i = 0; i < N; ++i) names[i] = words[i].word;
  auto index = BASE_TRY(read_enum_index(v, names));
  return words[index].value;
}

// An enumeration as a value reader for a table row: read_enum_of<kJudgeKinds>.
template <const auto& Words>
auto read_enum_of(const ValueRef& v) {
  return read_enum(v, Words);
}

// An enumeration whose words are listed in the order of its values (kTurnStatusWords for
// TurnStatus): read_enum_in_order<TurnStatus, kTurnStatusWords>.
template <class E, const auto& Words>
RecordResult<E> read_enum_in_order(const ValueRef& v) {
  auto index = BASE_TRY(read_enum_index(v, Words));
  return static_cast<E>(index);
}

}  // namespace base
