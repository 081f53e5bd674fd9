#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json/json_fwd.hpp"

namespace base {

// A compact JSON array appended to `out`: "[", the elements in order with "," between them, "]".
// `append_item(out, item)` appends one element's JSON text.
template <class Range, class AppendItem>
void append_json_list(std::string& out, const Range& items, AppendItem&& append_item) {
  out.push_back('[');
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.push_back(',');
    first = false;
    append_item(out, item);
  }
  out.push_back(']');
}

// The same for texts, each written as a JSON string.
void append_json_text_list(std::string& out, std::span<const std::string> texts);

// One compact JSON object written by hand into `out`: keys in the order they are added, keys left
// out exactly where the record leaves them out, strings escaped as the JSON writer escapes them.
// Writers of stored records and events use it, so that their bytes never depend on a library:
//   base::CompactObject object(out);
//   object.text("name", name);
//   object.u64_or_null("size", size);
//   object.close();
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
  // The shortest text that reads back as the same double; not finite is null.
  void f64_or_null(std::string_view key, const std::optional<double>& value);
  void null(std::string_view key);
  // A generic value, written compactly with its object keys in their held order.
  void json(std::string_view key, const Json& value);
  // Text already in JSON form (a nested record written by its own writer).
  void raw(std::string_view key, std::string_view json_text);
  // An array of texts, and an array whose elements `append_item(out, item)` writes.
  void text_list(std::string_view key, std::span<const std::string> texts);
  template <class Range, class AppendItem>
  void list(std::string_view key_name, const Range& items, AppendItem&& append_item) {
    key(key_name);
    append_json_list(out_, items, append_item);
  }

 private:
  void key(std::string_view name);
  std::string& out_;
  bool first_ = true;
};

// An unsigned 128-bit integer in decimal.
void append_u128(std::string& out, unsigned __int128 value);
std::string u128_to_string(unsigned __int128 value);

}  // namespace base
