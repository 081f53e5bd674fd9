#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/record/record_error.hpp"
#include "base/record/value_ref.hpp"
#include "base/error/try.hpp"
#include "base/json/json.hpp"

namespace base {

// Readers of single values. Each takes a view of one node and returns the typed value or the
// typing error for that node; none converts between kinds (a number is never text on the value
// path, a float never an integer).

// Text. Value path: a string, else "a string". YAML path: any scalar as written; null, a
// sequence or a mapping is refused.
RecordResult<std::string> read_text(const ValueRef& v);
// Text kept as a file-system path; the value path expects "path string".
RecordResult<std::filesystem::path> read_path_text(const ValueRef& v);
// true or false. YAML path: the words in any letter case, anything else is refused with
// "invalid boolean (strict mode expects true/false)".
RecordResult<bool> read_bool(const ValueRef& v);

// Integers: only integer numbers; out of range is the value message, anything else the type
// message, both with the type's name ("u32", "u64", "usize", "i32", "i64").
RecordResult<std::uint32_t> read_u32(const ValueRef& v);
RecordResult<std::uint64_t> read_u64(const ValueRef& v);
RecordResult<std::uint64_t> read_usize(const ValueRef& v);
RecordResult<std::int32_t> read_i32(const ValueRef& v);
RecordResult<std::int64_t> read_i64(const ValueRef& v);
// Any number, integers converted to the nearest double; "f64".
RecordResult<double> read_f64(const ValueRef& v);

// Any value, copied as it stands.
RecordResult<Json> read_any(const ValueRef& v);

// A sequence whose every element is text, order kept.
RecordResult<std::vector<std::string>> read_text_list(const ValueRef& v);
// A mapping whose every value is text, held ordered by key bytes.
RecordResult<std::map<std::string, std::string>> read_text_map(const ValueRef& v);
// A mapping of any values, held ordered by key bytes.
RecordResult<std::map<std::string, Json>> read_value_map(const ValueRef& v);

// The value type a reader yields.
template <auto Reader>
using read_type_t = typename std::invoke_result_t<decltype(Reader), const ValueRef&>::value_type;

// Null means absent; anything else is read by `Reader`.
template <auto Reader>
RecordResult<std::optional<read_type_t<Reader>>> read_optional(const ValueRef& v) {
  if (v.json().is_null()) return std::optional<read_type_t<Reader>>{};
  auto value = BASE_TRY(Reader(v));
  return std::optional<read_type_t<Reader>>(std::move(value));
}

// The refusal of a node where a sequence is expected, in the dialect's words.
RecordError not_a_sequence(const ValueRef& v);

// A sequence, each element read by `Reader`; the first failing element ends the reading.
template <auto Reader>
RecordResult<std::vector<read_type_t<Reader>>> read_list(const ValueRef& v) {
  if (!v.json().is_array()) return std::unexpected(not_a_sequence(v));
  std::vector<read_type_t<Reader>> out;
  out.reserve(v.json().size());
  for (std::size_t i = 0; i < v.json().size(); ++i) {
    auto item = BASE_TRY(Reader(v.child(i)));
    out.push_back(std::move(item));
  }
  return out;
}

// A plain list: on the YAML path null is the empty list; on the value path null is refused.
template <auto Reader>
RecordResult<std::vector<read_type_t<Reader>>> read_plain_list(const ValueRef& v) {
  if (v.json().is_null() && v.dialect() == Dialect::yaml_text) {
    return std::vector<read_type_t<Reader>>{};
  }
  return read_list<Reader>(v);
}

}  // namespace base
