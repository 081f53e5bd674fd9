#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json_writer.hpp"

namespace bridlewick {

// Writers of the driver's stored records build their compact JSON by hand, so that the key
// order and the keys left out are exactly the record's own and never depend on a library.

// A JSON string, escaped as the JSON writer escapes strings: ill-formed UTF-8 becomes U+FFFD,
// because one undecodable byte would make the whole file unreadable.
using base::append_json_string;

// Unsigned 128-bit integer in decimal.
void append_u128(std::string& out, unsigned __int128 value);
std::string u128_to_string(unsigned __int128 value);

// One compact JSON object under construction: keys in the order they are added.
class CompactObject {
 public:
  explicit CompactObject(std::string& out) : out_(out) { out_.push_back('{'); }
  void close() { out_.push_back('}'); }

  void text(std::string_view key, std::string_view value);
  void text_or_null(std::string_view key, const std::optional<std::string>& value);
  void text_if(std::string_view key, const std::optional<std::string>& value);
  void u64(std::string_view key, std::uint64_t value);
  void u64_or_null(std::string_view key, const std::optional<std::uint64_t>& value);
  void u128(std::string_view key, unsigned __int128 value);
  void u128_or_null(std::string_view key, const std::optional<unsigned __int128>& value);
  void u128_if(std::string_view key, const std::optional<unsigned __int128>& value);
  void i32_or_null(std::string_view key, const std::optional<std::int32_t>& value);
  void f64_or_null(std::string_view key, const std::optional<double>& value);
  void null(std::string_view key);
  // A generic value, written compactly with its object keys in their held order.
  void json(std::string_view key, const base::Json& value);
  // Text already in JSON form (a nested record written by its own writer).
  void raw(std::string_view key, std::string_view json_text);

 private:
  void key(std::string_view name);
  std::string& out_;
  bool first_ = true;
};

}  // namespace bridlewick
