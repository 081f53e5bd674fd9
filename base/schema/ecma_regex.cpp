// ECMA-262 patterns translated to RE2 syntax and compiled. JSON Schema patterns come from outside
// (a user's schema), so they run on RE2's linear-time engine rather than a backtracking one.

#include "base/schema/ecma_regex.hpp"

#include <re2/re2.h>

#include <fmt/format.h>

#include <cstdint>
#include <optional>

#include "base/text/ascii.hpp"

namespace base {

namespace {

// ECMA-262 WhiteSpace and LineTerminator: what `\s` matches there, wider than RE2's ASCII `\s`.
constexpr std::string_view kSpaceSet =
    "\\t\\n\\v\\f\\r \\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}"
    "\\x{3000}\\x{feff}";

// `.` outside a class: anything but a line terminator.
constexpr std::string_view kDot = "[^\\n\\r\\x{2028}\\x{2029}]";

// Long General_Category names that RE2 knows only by their short alias.
struct CategoryAlias {
  std::string_view long_name;
  std::string_view short_name;
};
constexpr CategoryAlias kCategoryAliases[] = {
    {"Letter", "L"},
    {"Cased_Letter", "L"},
    {"Uppercase_Letter", "Lu"},
    {"Lowercase_Letter", "Ll"},
    {"Titlecase_Letter", "Lt"},
    {"Modifier_Letter", "Lm"},
    {"Other_Letter", "Lo"},
    {"Mark", "M"},
    {"Nonspacing_Mark", "Mn"},
    {"Spacing_Mark", "Mc"},
    {"Enclosing_Mark", "Me"},
    {"Number", "N"},
    {"Decimal_Number", "Nd"},
    {"digit", "Nd"},
    {"Letter_Number", "Nl"},
    {"Other_Number", "No"},
    {"Punctuation", "P"},
    {"punct", "P"},
    {"Connector_Punctuation", "Pc"},
    {"Dash_Punctuation", "Pd"},
    {"Open_Punctuation", "Ps"},
    {"Close_Punctuation", "Pe"},
    {"Initial_Punctuation", "Pi"},
    {"Final_Punctuation", "Pf"},
    {"Other_Punctuation", "Po"},
    {"Symbol", "S"},
    {"Math_Symbol", "Sm"},
    {"Currency_Symbol", "Sc"},
    {"Modifier_Symbol", "Sk"},
    {"Other_Symbol", "So"},
    {"Separator", "Z"},
    {"Space_Separator", "Zs"},
    {"Line_Separator", "Zl"},
    {"Paragraph_Separator", "Zp"},
    {"Other", "C"},
    {"Control", "Cc"},
    {"cntrl", "Cc"},
    {"Format", "Cf"},
    {"Surrogate", "Cs"},
    {"Private_Use", "Co"},
    {"Unassigned", "Cn"},
};

bool is_syntax_character(char c) {
  return std::string_view("^$\\.*+?()[]{}|/-").find(c) != std::string_view::npos;
}

class Translator {
 public:
  explicit Translator(std::string_view pattern) : in_(pattern) {}

  std::expected<std::string, std::string> run() {
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (in_class_) {
        if (c == ']') {
          in_class_ = false;
          out_.push_back(']');
          ++pos_;
        } else if (c == '[') {
          out_.append("\\[");
          ++pos_;
        } else if (c == '\\') {
          if (auto failed = escape(); !failed.empty()) return std::unexpected(failed);
        } else {
          out_.push_back(c);
          ++pos_;
        }
        continue;
      }
      switch (c) {
        case '\\':
          if (auto failed = escape(); !failed.empty()) return std::unexpected(failed);
          break;
        case '.':
          out_.append(kDot);
          ++pos_;
          break;
        case '[':
          open_class();
          break;
        case '(':
          if (auto failed = group(); !failed.empty()) return std::unexpected(failed);
          break;
        default:
          out_.push_back(c);
          ++pos_;
      }
    }
    if (in_class_) return std::unexpected("missing `]` at the end of a character class");
    return std::move(out_);
  }

 private:
  void open_class() {
    if (in_.substr(pos_).starts_with("[^]")) {
      out_.append("(?s:.)");
      pos_ += 3;
    } else if (in_.substr(pos_).starts_with("[]")) {
      out_.append("[^\\x00-\\x{10ffff}]");
      pos_ += 2;
    } else {
      in_class_ = true;
      out_.push_back('[');
      ++pos_;
      if (pos_ < in_.size() && in_[pos_] == '^') {
        out_.push_back('^');
        ++pos_;
      }
      // RE2 would read a `]` here as a literal; in ECMA-262 it closes an empty class, which the
      // two cases above took. Nothing else differs at the start of a class.
    }
  }

  std::string group() {
    const std::string_view rest = in_.substr(pos_);
    if (!rest.starts_with("(?")) {
      out_.push_back('(');
      ++pos_;
      return {};
    }
    if (rest.starts_with("(?:")) {
      out_.append("(?:");
      pos_ += 3;
      return {};
    }
    if (rest.starts_with("(?=") || rest.starts_with("(?!")) {
      return fmt::format("lookahead `{}` is not supported", rest.substr(0, 3));
    }
    if (rest.starts_with("(?<=") || rest.starts_with("(?<!")) {
      return fmt::format("lookbehind `{}` is not supported", rest.substr(0, 4));
    }
    if (rest.starts_with("(?<")) {
      out_.append("(?P<");
      pos_ += 3;
      return {};
    }
    return fmt::format("unknown group `{}`", rest.substr(0, 3));
  }

  void append_code_point(std::uint32_t code_point) {
    out_.append(fmt::format("\\x{{{:x}}}", code_point));
  }

  std::optional<std::uint32_t> read_hex(std::size_t count) {
    if (pos_ + count > in_.size()) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const int digit = hex_digit_value(in_[pos_ + i]);
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    pos_ += count;
    return value;
  }

  // `\u` escapes: four hex digits (a surrogate pair of two such escapes forms one code point),
  // or `\u{...}`.
  std::string unicode_escape() {
    if (pos_ < in_.size() && in_[pos_] == '{') {
      const std::size_t close = in_.find('}', pos_);
      if (close == std::string_view::npos || close == pos_ + 1 || close - pos_ > 7) {
        return "invalid escape `\\u{`";
      }
      std::uint32_t value = 0;
      for (std::size_t i = pos_ + 1; i < close; ++i) {
        const int digit = hex_digit_value(in_[i]);
        if (digit < 0) return "invalid escape `\\u{`";
        value = value * 16 + static_cast<std::uint32_t>(digit);
      }
      if (value > 0x10ffff) return "invalid escape `\\u{`: beyond U+10FFFF";
      pos_ = close + 1;
      append_code_point(value);
      return {};
    }
    const std::optional<std::uint32_t> unit = read_hex(4);
    if (!unit) return "invalid escape `\\u`: four hex digits expected";
    if (*unit >= 0xd800 && *unit <= 0xdbff && in_.substr(pos_).starts_with("\\u")) {
      const std::size_t saved = pos_;
      pos_ += 2;
      const std::optional<std::uint32_t> low = read_hex(4);
      if (low && *low >= 0xdc00 && *low <= 0xdfff) {
        append_code_point(0x10000 + ((*unit - 0xd800) << 10) + (*low - 0xdc00));
        return {};
      }
      pos_ = saved;
    }
    if (*unit >= 0xd800 && *unit <= 0xdfff) {
      return "a lone surrogate escape cannot match UTF-8 text";
    }
    append_code_point(*unit);
    return {};
  }

  std::string property_escape(char letter) {
    if (pos_ >= in_.size() || in_[pos_] != '{') {
      return fmt::format("invalid escape `\\{}`: `{{` expected", letter);
    }
    const std::size_t close = in_.find('}', pos_);
    if (close == std::string_view::npos) return fmt::format("invalid escape `\\{}{{`", letter);
    std::string_view name = in_.substr(pos_ + 1, close - pos_ - 1);
    pos_ = close + 1;
    if (const std::size_t equals = name.find('='); equals != std::string_view::npos) {
      const std::string_view key = name.substr(0, equals);
      if (key != "General_Category" && key != "gc" && key != "Script" && key != "sc") {
        return fmt::format("unicode property `{}` is not supported", key);
      }
      name = name.substr(equals + 1);
    }
    for (const CategoryAlias& alias : kCategoryAliases) {
      if (alias.long_name == name) name = alias.short_name;
    }
    out_.push_back('\\');
    out_.push_back(letter);
    out_.push_back('{');
    out_.append(name);
    out_.push_back('}');
    return {};
  }

  // One escape starting at the backslash; an empty result means it was written out.
  std::string escape() {
    if (pos_ + 1 >= in_.size()) return "the pattern ends with a lone `\\`";
    const char c = in_[pos_ + 1];
    pos_ += 2;
    switch (c) {
      case 'd':
      case 'D':
      case 'w':
      case 'W':
      case 't':
      case 'n':
      case 'r':
      case 'f':
      case 'v':
        out_.push_back('\\');
        out_.push_back(c);
        return {};
      case 'b':
        out_.append(in_class_ ? "\\x08" : "\\b");
        return {};
      case 'B':
        if (in_class_) return "invalid escape `\\B` in a character class";
        out_.append("\\B");
        return {};
      case 's':
        if (in_class_) {
          out_.append(kSpaceSet);
        } else {
          out_.append("[").append(kSpaceSet).append("]");
        }
        return {};
      case 'S':
        if (in_class_) return "`\\S` inside a character class is not supported";
        out_.append("[^").append(kSpaceSet).append("]");
        return {};
      case '0':
        if (pos_ < in_.size() && is_ascii_digit(in_[pos_])) {
          return "octal escapes are not supported";
        }
        out_.append("\\x00");
        return {};
      case 'x': {
        const std::optional<std::uint32_t> value = read_hex(2);
        if (!value) return "invalid escape `\\x`: two hex digits expected";
        append_code_point(*value);
        return {};
      }
      case 'u':
        return unicode_escape();
      case 'c': {
        if (pos_ >= in_.size() ||
            !((in_[pos_] >= 'a' && in_[pos_] <= 'z') || (in_[pos_] >= 'A' && in_[pos_] <= 'Z'))) {
          return "invalid escape `\\c`: a letter expected";
        }
        append_code_point(static_cast<std::uint32_t>(in_[pos_]) % 32);
        ++pos_;
        return {};
      }
      case 'p':
      case 'P':
        return property_escape(c);
      case 'k':
        return "named backreferences (`\\k<...>`) are not supported";
      default:
        if (c >= '1' && c <= '9') return fmt::format("backreference `\\{}` is not supported", c);
        if (is_syntax_character(c)) {
          out_.push_back('\\');
          out_.push_back(c);
          return {};
        }
        return fmt::format("invalid escape `\\{}`", c);
    }
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  bool in_class_ = false;
  std::string out_;
};

}  // namespace

std::expected<std::string, std::string> translate_ecma_regex(std::string_view pattern) {
  return Translator(pattern).run();
}

EcmaRegex::EcmaRegex(std::shared_ptr<const re2::RE2> regex) : regex_(std::move(regex)) {}

std::expected<EcmaRegex, std::string> EcmaRegex::compile(std::string_view pattern) {
  std::expected<std::string, std::string> translated = translate_ecma_regex(pattern);
  if (!translated) return std::unexpected(std::move(translated.error()));
  re2::RE2::Options options;
  options.set_log_errors(false);
  options.set_encoding(re2::RE2::Options::EncodingUTF8);
  auto regex = std::make_shared<const re2::RE2>(*translated, options);
  if (!regex->ok()) return std::unexpected(regex->error());
  return EcmaRegex(std::move(regex));
}

bool EcmaRegex::search(std::string_view text) const {
  return re2::RE2::PartialMatch(text, *regex_);
}

}  // namespace base
