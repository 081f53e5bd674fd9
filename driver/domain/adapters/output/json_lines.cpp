// Cutting a harness's captured output into JSON values. Every reader of harness output walks
// the values one at a time through these visitors, so memory stays flat in the output's size.
#include "driver/domain/adapters/output/json_lines.hpp"

#include <cstring>
#include <limits>

#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/text/utf8.hpp"

namespace bridlewick {

namespace {

// Shallow documents only: harness lines nest a few levels, and a hostile line must not spend
// the reader's stack.
constexpr base::JsonReadOptions kReadOptions{.refuse_duplicate_keys = false, .max_depth = 96};

// A line worth parsing starts like a JSON value; skipping the others saves the reader's error
// path on prose.
bool may_be_json(std::string_view trimmed) {
  if (trimmed.empty()) return false;
  char c = trimmed.front();
  return c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' ||
         c == 'f' || c == 'n';
}

}  // namespace

// A line is read whole, by the system's own reader, though the readers of a line ask for only some
// of its keys: between them they take nearly all of its bytes (all but about a tenth of a
// claude-code turn's and a hundredth of a codex turn's), so skipping the rest would save little
// of a turn's time and would make every key a reader asks for a second list to keep in step.
// nlohmann's SAX interface, measured over the same lines, only lexes them in more time than this
// reader takes to build the whole value; a SIMD parser lexes them several times faster but holds
// its values in its own form, with its own rules for repeated keys, large integers and depth, so
// every reader would have to be written again for it while the parse is a small part of a turn.
std::optional<base::Json> parse_output_line(std::string_view line) {
  std::string_view trimmed = base::trim_white_space(line);
  if (!may_be_json(trimmed)) return std::nullopt;
  auto value = base::parse_json(trimmed, kReadOptions);
  if (!value) return std::nullopt;
  return std::move(*value);
}

void take_each_ndjson_value(std::string_view text,
                            const std::function<void(base::Json&& value)>& take) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (auto value = parse_output_line(line)) take(std::move(*value));
  }
}

void for_each_ndjson_value(std::string_view text, const JsonValueVisitor& visit) {
  take_each_ndjson_value(text, [&](base::Json&& value) { visit(value); });
}

std::vector<base::Json> split_ndjson_lines(std::string_view text) {
  std::vector<base::Json> out;
  for_each_ndjson_value(text, [&](const base::Json& v) { out.push_back(v); });
  return out;
}

void for_each_json_line(std::string_view text, const JsonValueVisitor& visit) {
  std::string_view trimmed = base::trim_white_space(text);
  if (trimmed.empty()) return;
  if (auto whole = base::parse_json(trimmed, kReadOptions)) {
    visit(*whole);
    return;
  }
  for_each_ndjson_value(text, visit);
}

std::vector<base::Json> parse_json_lines(std::string_view text) {
  std::vector<base::Json> out;
  for_each_json_line(text, [&](const base::Json& v) { out.push_back(v); });
  return out;
}

bool is_json_structure(const base::Json& value) {
  return value.is_object() || value.is_array();
}

bool holds_json_structure(std::string_view text) {
  bool found = false;
  for_each_json_line(text, [&](const base::Json& value) {
    if (is_json_structure(value)) found = true;
  });
  return found;
}

void for_each_output_element(std::string_view text, const JsonValueVisitor& visit) {
  std::string_view trimmed = base::trim_white_space(text);
  if (trimmed.empty()) return;
  if (auto whole = base::parse_json(trimmed, kReadOptions)) {
    if (whole->is_array()) {
      for (const base::Json& element : *whole) visit(element);
    } else {
      visit(*whole);
    }
    return;
  }
  for_each_ndjson_value(text, visit);
}

void for_each_output_value(std::string_view text, const JsonValueVisitor& visit) {
  std::string_view trimmed = base::trim_white_space(text);
  if (trimmed.empty()) return;
  if (auto whole = base::parse_json(trimmed, kReadOptions); whole && whole->is_array()) {
    for (const base::Json& element : *whole) visit(element);
    return;
  }
  for_each_ndjson_value(text, visit);
}

const base::Json* member(const base::Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  // The readers ask each line for dozens of keys it mostly does not have: the members are walked
  // by hand, length and first byte before the bytes, without the library's iterators.
  for (const auto& [name, held] : value.get_ref<const base::Json::object_t&>()) {
    if (name.size() == key.size() && (key.empty() || name[0] == key[0]) &&
        std::memcmp(name.data(), key.data(), key.size()) == 0) {
      return &held;
    }
  }
  return nullptr;
}

const std::string* string_member(const base::Json& value, std::string_view key) {
  const base::Json* m = member(value, key);
  return m != nullptr && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

const base::Json* object_member(const base::Json& value, std::string_view key) {
  const base::Json* m = member(value, key);
  return m != nullptr && m->is_object() ? m : nullptr;
}

const base::Json* array_member(const base::Json& value, std::string_view key) {
  const base::Json* m = member(value, key);
  return m != nullptr && m->is_array() ? m : nullptr;
}

const base::Json* path_member(const base::Json& value,
                              std::initializer_list<std::string_view> path) {
  const base::Json* at = &value;
  for (std::string_view key : path) {
    at = member(*at, key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

const std::string* path_string(const base::Json& value,
                               std::initializer_list<std::string_view> path) {
  const base::Json* m = path_member(value, path);
  return m != nullptr && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

std::optional<std::uint64_t> non_negative_integer(const base::Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    std::int64_t v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

std::optional<std::int64_t> signed_integer(const base::Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) {
    auto v = value->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(v);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace bridlewick
