// Readers of single values for record tables: text, booleans, integers of each width, floats
// and the plain lists and maps built from them.
#include "base/record/value_readers.hpp"

#include <limits>

#include "base/record/record_messages.hpp"
#include "base/text/ascii.hpp"
#include "base/error/try.hpp"
#include "base/json/json_writer.hpp"

namespace base {
namespace {

// Turns one node of a generic value into a typed C++ value, or into an error that carries the
// node's position where it is known. Text and integers pass through shared helpers that take the
// expected wording, and for integers the bounds, so the public readers differ mainly in those
// arguments. The dialect is asked only for text, booleans and the refusal of a non-sequence. The
// text list and text map go through child views, so an error points at the element that failed,
// and the first failure ends the reading.
RecordResult<std::string> read_text_as(const ValueRef& v, std::string_view expected) {
  const Json& j = v.json();
  if (v.dialect() == Dialect::yaml_text) {
    if (j.is_primitive() && !j.is_null()) {
      // The source's spelling comes first: a scalar written 1.10 stays that text, where writing
      // the parsed number back would give 1.1.
      if (auto raw = v.raw_text()) return std::string(*raw);
    }
    if (j.is_number() || j.is_boolean()) return to_compact_json(j);
    if (j.is_string()) return j.get<std::string>();
    return std::unexpected(v.type_error(expected));
  }
  if (!j.is_string()) return std::unexpected(v.type_error(expected));
  return j.get<std::string>();
}

RecordResult<std::uint64_t> read_unsigned(const ValueRef& v, std::uint64_t max,
                                          std::string_view expected) {
  const Json& j = v.json();
  // Unsigned must be tested first, since is_number_integer also holds for unsigned numbers, and
  // reading 18446744073709551615 as a signed 64-bit integer would give -1.
  if (j.is_number_unsigned()) {
    const auto n = j.get<std::uint64_t>();
    if (n > max) return std::unexpected(v.value_error(expected));
    return n;
  }
  if (j.is_number_integer()) {
    const auto n = j.get<std::int64_t>();
    // The sign is tested before the cast, because -1 cast to 64 unsigned bits is the largest u64
    // and would pass that limit.
    if (n < 0 || static_cast<std::uint64_t>(n) > max) {
      return std::unexpected(v.value_error(expected));
    }
    return static_cast<std::uint64_t>(n);
  }
  return std::unexpected(v.type_error(expected));
}

RecordResult<std::int64_t> read_signed(const ValueRef& v, std::int64_t min, std::int64_t max,
                                        std::string_view expected) {
  const Json& j = v.json();
  if (j.is_number_unsigned()) {
    const auto n = j.get<std::uint64_t>();
    // Compared as unsigned, so max must not be negative. For i32, 2147483648 is refused here,
    // before the cast to a signed type.
    if (n > static_cast<std::uint64_t>(max)) return std::unexpected(v.value_error(expected));
    return static_cast<std::int64_t>(n);
  }
  if (j.is_number_integer()) {
    const auto n = j.get<std::int64_t>();
    if (n < min || n > max) return std::unexpected(v.value_error(expected));
    return n;
  }
  return std::unexpected(v.type_error(expected));
}

}  // namespace

RecordResult<std::string> read_text(const ValueRef& v) {
  return read_text_as(v, "a string");
}

RecordResult<std::filesystem::path> read_path_text(const ValueRef& v) {
  auto text = BASE_TRY(read_text_as(v, "path string"));
  return std::filesystem::path(std::move(text));
}

RecordResult<bool> read_bool(const ValueRef& v) {
  const Json& j = v.json();
  if (v.dialect() == Dialect::yaml_text && j.is_primitive() && !j.is_null()) {
    const auto raw = v.raw_text();
    // Without kept text, a real boolean becomes the word true or false and passes below, while the
    // number 1 becomes "1" and is refused.
    const std::string text = raw ? std::string(*raw) : to_compact_json(j);
    if (equals_ignoring_ascii_case(text, "true")) return true;
    if (equals_ignoring_ascii_case(text, "false")) return false;
    return std::unexpected(v.error("invalid boolean (strict mode expects true/false)"));
  }
  if (!j.is_boolean()) return std::unexpected(v.type_error("a boolean"));
  return j.get<bool>();
}

RecordResult<std::uint32_t> read_u32(const ValueRef& v) {
  // The helper has already bounded the number, so the narrowing cast loses nothing: 4294967295
  // passes and 4294967296 is a value error.
  auto n = BASE_TRY(read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32"));
  return static_cast<std::uint32_t>(n);
}

RecordResult<std::uint64_t> read_u64(const ValueRef& v) {
  return read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
}

RecordResult<std::uint64_t> read_usize(const ValueRef& v) {
  // The limit follows the platform's size_t, though the result is held in 64 bits everywhere.
  return read_unsigned(v, std::numeric_limits<std::size_t>::max(), "usize");
}

RecordResult<std::int32_t> read_i32(const ValueRef& v) {
  auto n = BASE_TRY(read_signed(v, std::numeric_limits<std::int32_t>::min(),
                       std::numeric_limits<std::int32_t>::max(), "i32"));
  return static_cast<std::int32_t>(n);
}

RecordResult<std::int64_t> read_i64(const ValueRef& v) {
  return read_signed(v, std::numeric_limits<std::int64_t>::min(),
                     std::numeric_limits<std::int64_t>::max(), "i64");
}

RecordResult<double> read_f64(const ValueRef& v) {
  const Json& j = v.json();
  // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
  if (j.is_number_unsigned()) return static_cast<double>(j.get<std::uint64_t>());
  if (j.is_number_integer()) return static_cast<double>(j.get<std::int64_t>());
  if (j.is_number_float()) return j.get<double>();
  return std::unexpected(v.type_error("f64"));
}

RecordResult<Json> read_any(const ValueRef& v) {
  return v.json();
}

RecordError not_a_sequence(const ValueRef& v) {
  if (v.dialect() == Dialect::yaml_text) return v.error("expected sequence start");
  return v.type_error("a sequence");
}

RecordResult<std::vector<std::string>> read_text_list(const ValueRef& v) {
  return read_list<read_text>(v);
}

RecordResult<std::map<std::string, std::string>> read_text_map(const ValueRef& v) {
  if (!v.json().is_object()) return std::unexpected(v.type_error("a map"));
  std::map<std::string, std::string> out;
  std::size_t i = 0;
  for (const auto& [key, value] : v.json().items()) {
    // The counter moves in step with items(), so child(i) is this entry's value together with its
    // source node.
    auto text = BASE_TRY(read_text(v.child(i++)));
    out.insert_or_assign(key, std::move(text));
  }
  return out;
}

RecordResult<std::map<std::string, Json>> read_value_map(const ValueRef& v) {
  if (!v.json().is_object()) return std::unexpected(v.type_error("a map"));
  std::map<std::string, Json> out;
  for (const auto& [key, value] : v.json().items()) out.insert_or_assign(key, value);
  return out;
}

}  // namespace base
