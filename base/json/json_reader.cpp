// A strict RFC 8259 reader into the generic Json value, with the error wording, positions and
// nesting limit that readers of our files promise.
#include "base/json/json_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <deque>
#include <new>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/crypto/keyed_hash.hpp"
#include "base/text/ascii.hpp"
#include "base/text/byte_runs.hpp"
#include "base/text/text_position.hpp"
#include "base/text/utf8.hpp"

namespace base {

namespace {

// The storage under an object: appending to it directly keeps a large object linear to build,
// where the map's own insert would search every earlier key first.
using Members = Json::object_t::Container;

// An object's members while it is read. Its keys are not const, so growing it moves them; the
// object's own storage (whose keys are const) would copy every member, nested values and all, each
// time it grew. The object takes them at its closing brace, sized once.
using PendingMembers = std::vector<std::pair<std::string, Json>>;

// Up to this many members a repeated key is found by a linear search; beyond it an index is built.
constexpr std::size_t kLinearSearchLimit = 32;

// The index of an object's keys while it is read. Its hash is keyed per process: the text is
// anyone's to write, and keys made to share a fixed-seed hash would make every insert walk all
// the earlier ones.
using KeyIndex = std::unordered_map<std::string, std::size_t, KeyedTextHash>;

struct Failure {
  std::string message;
  std::size_t offset = 0;
};

// Whether a decimal number that did not fit a double was too large (rather than too small): its
// first significant digit stands left of the decimal point once the exponent is applied.
bool overflows(std::string_view number) {
  std::size_t pos = number.starts_with('-') ? 1 : 0;
  long long magnitude = 0;  // position of the first significant digit relative to the point
  bool found = false;
  for (; pos < number.size() && is_ascii_digit(number[pos]); ++pos) {
    if (number[pos] != '0') found = true;
    if (found) ++magnitude;
  }
  if (pos < number.size() && number[pos] == '.') {
    ++pos;
    long long zeros = 0;
    for (; pos < number.size() && is_ascii_digit(number[pos]); ++pos) {
      if (!found) {
        if (number[pos] != '0') {
          found = true;
          magnitude = -zeros;
        } else {
          ++zeros;
        }
      }
    }
  }
  long long exponent = 0;
  if (pos < number.size() && (number[pos] == 'e' || number[pos] == 'E')) {
    ++pos;
    bool negative = false;
    if (number[pos] == '+' || number[pos] == '-') negative = number[pos++] == '-';
    for (; pos < number.size(); ++pos) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (number[pos] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return found && magnitude + exponent > 0;
}

// Whether a float's text wrote exactly the number that is its double's shortest decimal, for sure:
// a text of at most 15 significant digits of a double in the normal range below 2^53 reads back
// from the double unchanged (no two such texts read as one double), and so is its shortest
// decimal. Zero is written as it is held when its text has no digit but zeros.
bool shortest_is_as_written(std::string_view number, double value) {
  if (std::fabs(value) >= 0x1p53 || (value != 0 && !std::isnormal(value))) return false;
  // The significant digits run from the first digit that is not zero to the last.
  std::size_t digits = 0;
  std::optional<std::size_t> first;
  std::size_t last = 0;
  for (std::size_t i = 0; i < number.size() && number[i] != 'e' && number[i] != 'E'; ++i) {
    if (!is_ascii_digit(number[i])) continue;
    if (number[i] != '0') {
      if (!first) first = digits;
      last = digits;
    }
    ++digits;
  }
  if (value == 0) return !first;
  return first && last - *first < 15;
}

class Parser {
 public:
  Parser(std::string_view text, const JsonReadOptions& options, std::size_t pos)
      : text_(text), options_(options), pos_(pos) {}

  // With `node`, also records where the value and each of its parts ended (see `placed`); with
  // `texts`, the texts of the numbers the value may not hold as written.
  bool parse_value(Json& out, std::size_t depth, SourceNode* node = nullptr,
                   JsonNumberTexts* texts = nullptr) {
    if (!parse_bare_value(out, depth, node, texts)) return false;
    if (node) node->pos = offset_mark(pos_ - 1);
    return true;
  }

  void skip_white_space() {
    while (!at_end() && is_json_white_space(text_[pos_])) ++pos_;
  }

  bool fail(std::string message, std::size_t offset) {
    failure_ = Failure{std::move(message), offset};
    return false;
  }

  std::size_t position() const { return pos_; }
  const Failure& failure() const { return *failure_; }

 private:
  bool at_end() const { return pos_ >= text_.size(); }

  bool parse_bare_value(Json& out, std::size_t depth, SourceNode* node, JsonNumberTexts* texts) {
    skip_white_space();
    if (at_end()) return fail("EOF while parsing a value", pos_);
    switch (text_[pos_]) {
      case '{':
        return parse_object(out, depth + 1, node, texts);
      case '[':
        return parse_array(out, depth + 1, node, texts);
      case '"': {
        std::string text;
        if (!parse_string(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't':
        return parse_literal("true", Json(true), out);
      case 'f':
        return parse_literal("false", Json(false), out);
      case 'n':
        return parse_literal("null", Json(nullptr), out);
      default:
        if (text_[pos_] == '-' || is_ascii_digit(text_[pos_])) return parse_number(out, texts);
        return fail("expected value", pos_);
    }
  }

  bool parse_literal(std::string_view word, Json value, Json& out) {
    for (std::size_t i = 0; i < word.size(); ++i, ++pos_) {
      if (at_end()) return fail("EOF while parsing a value", pos_);
      if (text_[pos_] != word[i]) return fail(fmt::format("expected `{}`", word), pos_);
    }
    out = std::move(value);
    return true;
  }

  bool parse_array(Json& out, std::size_t depth, SourceNode* node, JsonNumberTexts* texts) {
    if (depth > options_.max_depth) return fail("recursion limit exceeded", pos_);
    ++pos_;
    out = Json::array();
    auto& elements = out.get_ref<Json::array_t&>();
    skip_white_space();
    if (at_end()) return fail("EOF while parsing a list", pos_);
    if (text_[pos_] == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      elements.emplace_back();
      SourceNode* child = node ? &node->children.emplace_back() : nullptr;
      JsonNumberTexts part;
      if (!parse_value(elements.back(), depth, child, texts ? &part : nullptr)) return false;
      if (!part.empty()) {
        part.position = elements.size() - 1;
        texts->parts.push_back(std::move(part));
      }
      skip_white_space();
      if (at_end()) return fail("EOF while parsing a list", pos_);
      const char c = text_[pos_];
      if (c == ']') {
        ++pos_;
        return true;
      }
      if (c != ',') return fail("expected `,` or `]`", pos_);
      ++pos_;
      skip_white_space();
      if (!at_end() && text_[pos_] == ']') return fail("trailing comma", pos_);
    }
  }

  bool parse_object(Json& out, std::size_t depth, SourceNode* node, JsonNumberTexts* texts) {
    if (depth > options_.max_depth) return fail("recursion limit exceeded", pos_);
    ++pos_;
    out = Json::object();
    std::optional<KeyIndex> index;
    skip_white_space();
    if (at_end()) return fail("EOF while parsing an object", pos_);
    if (text_[pos_] == '}') {
      ++pos_;
      return true;
    }
    // One list per depth, kept for the next object at that depth; a deque, so that a deeper
    // level's first use leaves this level's list where it is.
    while (pending_.size() < depth) pending_.emplace_back();
    PendingMembers& members = pending_[depth - 1];
    members.clear();
    bool after_comma = false;
    while (true) {
      if (at_end()) return fail("EOF while parsing an object", pos_);
      if (text_[pos_] != '"') {
        return fail(after_comma && text_[pos_] == '}' ? "trailing comma" : "key must be a string",
                    pos_);
      }
      const std::size_t key_at = pos_;
      std::string key;
      if (!parse_string(key)) return false;

      std::optional<std::size_t> earlier;
      if (index) {
        if (auto found = index->find(key); found != index->end()) earlier = found->second;
      } else {
        for (std::size_t i = 0; i < members.size(); ++i) {
          if (members[i].first == key) {
            earlier = i;
            break;
          }
        }
      }
      if (earlier && options_.refuse_duplicate_keys)
        return fail(fmt::format("duplicate field `{}`", key), key_at);
      if (node) node->keys.push_back(SourceKey{key, offset_mark(pos_ - 1)});

      skip_white_space();
      if (at_end()) return fail("EOF while parsing an object", pos_);
      if (text_[pos_] != ':') return fail("expected `:`", pos_);
      ++pos_;
      Json value;
      SourceNode child_node;
      JsonNumberTexts part;
      if (!parse_value(value, depth, node ? &child_node : nullptr, texts ? &part : nullptr)) {
        return false;
      }
      if (texts && (earlier || !part.empty())) {
        part.position = earlier.value_or(members.size());
        texts->parts.push_back(std::move(part));
      }

      if (earlier) {
        members[*earlier].second = std::move(value);
        if (node) node->children[*earlier] = std::move(child_node);
      } else {
        if (node) node->children.push_back(std::move(child_node));
        members.emplace_back(std::move(key), std::move(value));
        if (index) {
          index->emplace(members.back().first, members.size() - 1);
        } else if (members.size() > kLinearSearchLimit) {
          index.emplace();
          for (std::size_t i = 0; i < members.size(); ++i) index->emplace(members[i].first, i);
        }
      }

      skip_white_space();
      if (at_end()) return fail("EOF while parsing an object", pos_);
      const char c = text_[pos_];
      if (c == '}') {
        ++pos_;
        if (texts) settle_parts(*texts);
        Members& taken = out.get_ref<Json::object_t&>();
        taken.reserve(members.size());
        for (auto& [member_key, member_value] : members) {
          taken.emplace_back(std::move(member_key), std::move(member_value));
        }
        members.clear();
        return true;
      }
      if (c != ',') return fail("expected `,` or `}`", pos_);
      ++pos_;
      skip_white_space();
      after_comma = true;
    }
  }

  bool parse_string(std::string& out) {
    ++pos_;  // the opening quote
    while (true) {
      const std::size_t run = pos_;
      pos_ = json_plain_run_end(text_, pos_);
      out.append(text_.substr(run, pos_ - run));
      if (at_end()) return fail("EOF while parsing a string", pos_);
      const auto b = static_cast<unsigned char>(text_[pos_]);
      if (b == '"') {
        ++pos_;
        return true;
      }
      if (b < 0x20)
        return fail("control character (\\u0000-\\u001F) found while parsing a string", pos_);
      if (b >= 0x80) {
        const Utf8Step step = decode_utf8_at(text_, pos_);
        if (!step.valid) return fail("invalid UTF-8 in string", pos_);
        out.append(text_.substr(pos_, step.length));
        pos_ += step.length;
        continue;
      }
      if (!parse_escape(out)) return false;
    }
  }

  bool parse_escape(std::string& out) {
    const std::size_t escape_at = pos_;
    ++pos_;  // the backslash
    if (at_end()) return fail("EOF while parsing a string", pos_);
    const char c = text_[pos_++];
    switch (c) {
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case '/':
        out += '/';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        return fail("invalid escape", escape_at);
    }
    char32_t unit = 0;
    if (!parse_hex4(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("lone surrogate in hex escape", escape_at);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (at_end() || (text_[pos_] == '\\' && pos_ + 1 == text_.size())) {
        return fail("EOF while parsing a string", text_.size());
      }
      if (text_.substr(pos_, 2) != "\\u") return fail("lone surrogate in hex escape", escape_at);
      pos_ += 2;
      char32_t low = 0;
      if (!parse_hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail("lone surrogate in hex escape", escape_at);
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, unit);
    return true;
  }

  bool parse_hex4(char32_t& unit) {
    for (int i = 0; i < 4; ++i, ++pos_) {
      if (at_end()) return fail("EOF while parsing a string", pos_);
      const int digit = hex_digit_value(text_[pos_]);
      if (digit < 0) return fail("invalid escape", pos_);
      unit = (unit << 4) | static_cast<char32_t>(digit);
    }
    return true;
  }

  // Puts an object's kept parts in order of position once it is read. A repeated key's value
  // replaced the earlier one at its position, and its part (even an empty one) came later in
  // `parts`: of the parts at one position the last stands, and an empty one stands for none.
  // Sorted once rather than kept in order member by member, which a text repeating keys in turn
  // could make take time in the square of their number.
  static void settle_parts(JsonNumberTexts& texts) {
    auto& parts = texts.parts;
    std::stable_sort(
        parts.begin(), parts.end(),
        [](const JsonNumberTexts& a, const JsonNumberTexts& b) { return a.position < b.position; });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i + 1 < parts.size() && parts[i + 1].position == parts[i].position) continue;
      if (parts[i].empty()) continue;
      if (kept != i) parts[kept] = std::move(parts[i]);
      ++kept;
    }
    parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(kept), parts.end());
  }

  bool parse_number(Json& out, JsonNumberTexts* texts) {
    const std::size_t start = pos_;
    const bool negative = text_[pos_] == '-';
    if (negative) ++pos_;
    if (at_end()) return fail("EOF while parsing a value", pos_);
    if (text_[pos_] == '0') {
      ++pos_;
      if (!at_end() && is_ascii_digit(text_[pos_])) return fail("invalid number", pos_);
    } else if (is_ascii_digit(text_[pos_])) {
      while (!at_end() && is_ascii_digit(text_[pos_])) ++pos_;
    } else {
      return fail("invalid number", pos_);
    }
    bool integral = true;
    if (!at_end() && text_[pos_] == '.') {
      integral = false;
      ++pos_;
      if (!take_digits()) return false;
    }
    if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!take_digits()) return false;
    }
    const std::string_view number = text_.substr(start, pos_ - start);
    const char* first = number.data();
    const char* last = number.data() + number.size();

    if (integral) {
      if (negative) {
        std::int64_t value = 0;
        if (std::from_chars(first, last, value).ec == std::errc{}) {
          out = value;
          return true;
        }
      } else {
        std::uint64_t value = 0;
        if (std::from_chars(first, last, value).ec == std::errc{}) {
          out = value;
          return true;
        }
      }
      // Too large for 64 bits: held as the nearest float.
    }
    double value = 0.0;
    const auto result = std::from_chars(first, last, value);
    if (result.ec == std::errc::result_out_of_range) {
      if (overflows(number)) return fail("number out of range", start);
      value = negative ? -0.0 : 0.0;
    } else if (result.ec != std::errc{} || result.ptr != last) {
      return fail("invalid number", start);
    }
    out = value;
    if (texts && !shortest_is_as_written(number, value)) texts->text = std::string(number);
    return true;
  }

  // One or more digits, as a fraction and an exponent need.
  bool take_digits() {
    if (at_end()) return fail("EOF while parsing a value", pos_);
    if (!is_ascii_digit(text_[pos_])) return fail("invalid number", pos_);
    while (!at_end() && is_ascii_digit(text_[pos_])) ++pos_;
    return true;
  }

  // A byte offset parked in a position until `Placer` turns it into a line and column.
  static SourcePos offset_mark(std::size_t offset) { return SourcePos{0, offset}; }

  std::string_view text_;
  const JsonReadOptions& options_;
  std::size_t pos_;
  std::optional<Failure> failure_;
  std::deque<PendingMembers> pending_;
};

// Turns the byte offsets that `offset_mark` left in a source tree into lines and columns, in one
// pass over the text: keys and values are visited in the order in which they ended.
class Placer {
 public:
  explicit Placer(std::string_view text) : cursor_(text) {}

  void place(SourceNode& node) {
    if (node.keys.size() == node.children.size()) {
      for (std::size_t i = 0; i < node.keys.size(); ++i) {
        place_pos(node.keys[i].pos);
        place(node.children[i]);
      }
    } else {
      // A repeated key replaced an earlier value; its keys are not in step with the children.
      for (SourceKey& key : node.keys) place_pos(key.pos);
      for (SourceNode& child : node.children) place(child);
    }
    place_pos(node.pos);
  }

 private:
  void place_pos(SourcePos& pos) { pos = cursor_.at(pos.column); }

  SourcePosCursor cursor_;
};

JsonReadError error_at(std::string_view text, std::string message, std::size_t offset) {
  const SourcePos pos = source_pos_at(text, offset);
  return JsonReadError{std::move(message), pos.line, pos.column};
}

}  // namespace

std::string JsonReadError::render() const {
  return message_at(message, SourcePos{line, column});
}

std::expected<JsonValueEnd, JsonReadError> parse_json_value_at(std::string_view text,
                                                               std::size_t offset,
                                                               const JsonReadOptions& options) {
  Parser parser(text, options, std::min(offset, text.size()));
  try {
    JsonValueEnd result;
    if (!parser.parse_value(result.value, 0, nullptr, options.number_texts)) {
      return std::unexpected(error_at(text, parser.failure().message, parser.failure().offset));
    }
    result.end = parser.position();
    return result;
  } catch (const std::bad_alloc&) {
    return std::unexpected(error_at(text, "out of memory while parsing", parser.position()));
  } catch (const std::exception& e) {
    return std::unexpected(error_at(text, e.what(), parser.position()));
  }
}

std::expected<Json, JsonReadError> parse_json(std::string_view text,
                                              const JsonReadOptions& options) {
  auto read = parse_json_value_at(text, 0, options);
  if (!read) return std::unexpected(std::move(read.error()));
  std::size_t pos = read->end;
  while (pos < text.size() && is_json_white_space(text[pos])) ++pos;
  if (pos != text.size()) return std::unexpected(error_at(text, "trailing characters", pos));
  return std::move(read->value);
}

std::expected<JsonWithSource, JsonReadError> parse_json_with_source(
    std::string_view text, const JsonReadOptions& options) {
  Parser parser(text, options, 0);
  try {
    JsonWithSource result;
    if (!parser.parse_value(result.value, 0, &result.source, options.number_texts)) {
      return std::unexpected(error_at(text, parser.failure().message, parser.failure().offset));
    }
    std::size_t pos = parser.position();
    while (pos < text.size() && is_json_white_space(text[pos])) ++pos;
    if (pos != text.size()) return std::unexpected(error_at(text, "trailing characters", pos));
    Placer(text).place(result.source);
    return result;
  } catch (const std::bad_alloc&) {
    return std::unexpected(error_at(text, "out of memory while parsing", parser.position()));
  } catch (const std::exception& e) {
    return std::unexpected(error_at(text, e.what(), parser.position()));
  }
}

}  // namespace base
