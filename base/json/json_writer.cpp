// The JSON writer: compact and pretty layouts of a Json value, without recursion, with the
// system's one string escaping and shortest round-trip floats.
#include "base/json/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/json/json.hpp"
#include "base/text/quote.hpp"

namespace base {

namespace {

template <typename Integer>
void write_integer(std::string& out, Integer value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void write_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  out += format_shortest_double(value);
}

// Binary values never come out of the reader; should one be built by hand it is written as an
// object of its bytes and subtype, so the output stays JSON.
void write_binary(std::string& out, const Json::binary_t& binary) {
  out += "{\"bytes\":[";
  for (std::size_t i = 0; i < binary.size(); ++i) {
    if (i > 0) out += ',';
    write_integer(out, static_cast<unsigned>(binary[i]));
  }
  out += "],\"subtype\":";
  if (binary.has_subtype()) {
    write_integer(out, static_cast<std::uint64_t>(binary.subtype()));
  } else {
    out += "null";
  }
  out += '}';
}

void write_scalar(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      append_json_string(out, value.get_ref<const Json::string_t&>());
      break;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      write_integer(out, value.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      write_integer(out, value.get<std::uint64_t>());
      break;
    case Json::value_t::number_float:
      write_float(out, value.get<double>());
      break;
    case Json::value_t::binary:
      write_binary(out, value.get_binary());
      break;
    default:
      out += "null";
      break;  // null, and a discarded value
  }
}

// An open container whose members are still being written. The walk keeps its own stack so that a
// value nested arbitrarily deep cannot exhaust the call stack.
struct Frame {
  const Json::object_t* object = nullptr;
  const Json::array_t* array = nullptr;
  std::size_t next = 0;

  std::size_t size() const { return object != nullptr ? object->size() : array->size(); }
};

class Writer {
 public:
  Writer(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  void write(const Json& root) {
    begin_value(root);
    while (!stack_.empty()) {
      Frame& frame = stack_.back();
      if (frame.next == frame.size()) {
        const bool is_object = frame.object != nullptr;
        stack_.pop_back();
        line_break();
        out_ += is_object ? '}' : ']';
        continue;
      }
      if (frame.next > 0) out_ += ',';
      const std::size_t index = frame.next++;
      line_break();
      // `frame` may dangle once begin_value pushes; nothing below reads it.
      if (frame.object != nullptr) {
        const auto& member = *(frame.object->begin() + static_cast<std::ptrdiff_t>(index));
        append_json_string(out_, member.first);
        out_ += pretty_ ? ": " : ":";
        begin_value(member.second);
      } else {
        begin_value((*frame.array)[index]);
      }
    }
  }

 private:
  void begin_value(const Json& value) {
    if (value.is_object()) {
      const auto& object = value.get_ref<const Json::object_t&>();
      if (object.empty()) {
        out_ += "{}";
        return;
      }
      out_ += '{';
      stack_.push_back(Frame{&object, nullptr, 0});
    } else if (value.is_array()) {
      const auto& array = value.get_ref<const Json::array_t&>();
      if (array.empty()) {
        out_ += "[]";
        return;
      }
      out_ += '[';
      stack_.push_back(Frame{nullptr, &array, 0});
    } else {
      write_scalar(out_, value);
    }
  }

  // In the pretty layout: a new line indented to the depth of the open containers.
  void line_break() {
    if (!pretty_) return;
    out_ += '\n';
    out_.append(2 * stack_.size(), ' ');
  }

  std::string& out_;
  bool pretty_;
  std::vector<Frame> stack_;
};

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  append_quoted(out, text, QuoteStyle::json);
}

void append_compact_json(std::string& out, const Json& value) {
  Writer(out, false).write(value);
}

std::string to_compact_json(const Json& value) {
  std::string out;
  append_compact_json(out, value);
  return out;
}

std::string to_pretty_json(const Json& value) {
  std::string out;
  Writer(out, true).write(value);
  return out;
}

std::string format_shortest_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";

  // The scientific form gives the shortest round-trip digits and their exponent; the layout
  // below chooses where the decimal point goes.
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));

  std::string out;
  std::size_t pos = 0;
  if (scientific[pos] == '-') {
    out += '-';
    ++pos;
  }
  const std::size_t e = scientific.find('e', pos);
  std::string digits;
  for (std::size_t i = pos; i < e; ++i) {
    if (scientific[i] != '.') digits += scientific[i];
  }
  const int exponent = std::atoi(std::string(scientific.substr(e + 1)).c_str());

  // The value is 0.DIGITS times ten to the power `point`.
  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;
  if (point >= length && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += std::string_view(digits).substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += std::string_view(digits).substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += std::string_view(digits).substr(1);
    }
    out += 'e';
    out += std::to_string(point - 1);
  }
  return out;
}

}  // namespace base
