// The TOML 1.0 reader: a hand-written recursive-descent parser, since no Debian package reads TOML
// with the positions and error texts our configuration files promise.
#include "base/toml/toml_parser.hpp"

#include <fmt/format.h>

#include <new>

#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"
#include "base/toml/toml_number.hpp"

namespace base {
namespace {

// Arrays and inline tables nest at most this deep, so hostile input cannot exhaust the stack.
constexpr int kMaxDepth = 128;

// Raised inside the parser only and turned into the returned error at its entry.
struct ParseFailure {
  TomlError error;
};

// One part of a dotted key. `key` is the name after quotes and escapes are resolved and is what
// lookups compare; `raw` is the source text with its quotes, so `"a"` and `a` have the same key
// but different raw text.
struct KeyPart {
  std::string key;
  std::string raw;
  TomlSpan span;
};

bool is_bare_key_char(char c) {
  return is_ascii_alnum(c) || c == '_' || c == '-';
}

// Characters a bare value may run over. They cover numbers, booleans and date-times in one token,
// so `1.5e+3` and `07:32:00` are each read whole and judged afterwards. The space between a date
// and a time is not among them and is handled by parse_bare_value.
bool is_token_char(char c) {
  return is_bare_key_char(c) || c == '+' || c == '.' || c == ':';
}

// Control characters TOML refuses in its texts: all of them but the tab.
bool is_control(unsigned char c) {
  return is_ascii_control(c) && c != '\t';
}

// Names a character for an error message. Going through unsigned char keeps bytes from 0x80 up out
// of the ASCII ranges where char is signed. Such a byte is just a piece of a UTF-8 sequence, so it
// is described in words and not printed.
std::string describe_char(char ch) {
  auto c = static_cast<unsigned char>(ch);
  if (c > 0x20 && c < 0x7f) return fmt::format("`{}`", ch);
  if (c == '\n') return "a newline";
  if (c == ' ') return "a space";
  if (c == '\t') return "a tab";
  if (c < 0x80) return fmt::format("U+{:04X}", c);
  return "a non-ASCII character";
}

// Writes the full key path into a value and all it holds. Array items get the path of the array
// itself, with no index, so in `a = [{b = 1}]` the inner table has the path a and the number a.b.
void set_paths(TomlValue& value, const TomlKeyPath& path) {
  value.path = path;
  if (TomlTable* table = value.as_table()) {
    for (TomlEntry& entry : table->entries) {
      TomlKeyPath child = path;
      child.push_back(entry.key);
      set_paths(entry.value, child);
    }
  } else if (auto* items = std::get_if<TomlArray>(&value.data)) {
    for (TomlValue& item : *items) set_paths(item, path);
  }
}

TomlValue new_table(TomlKind kind, TomlTableOrigin origin, TomlSpan span, TomlKeyPath path) {
  TomlValue value;
  value.kind = kind;
  TomlTable table;
  table.origin = origin;
  value.data = std::move(table);
  value.span = span;
  value.path = std::move(path);
  return value;
}

// Adds the entry to the ordered list and its position to the index. The position is the list size
// before the push, so the index line must come first. Callers look the key up beforehand, as a
// duplicate would leave index and list out of step. The returned pointer holds until this table
// gains another entry.
TomlValue* add_entry(TomlTable& table, const KeyPart& part, TomlValue value) {
  table.index.emplace(part.key, table.entries.size());
  table.entries.push_back(TomlEntry{part.key, part.raw, part.span, std::move(value)});
  return &table.entries.back().value;
}

// The path made of `base` and the first `count` key parts; insert_dotted and header use smaller
// counts to name the tables along the way.
TomlKeyPath joined(const TomlKeyPath& base, const std::vector<KeyPart>& keys, std::size_t count) {
  TomlKeyPath path = base;
  for (std::size_t i = 0; i < count; ++i) path.push_back(keys[i].key);
  return path;
}

// Reads one text in a single forward pass. run() picks a statement by its first character;
// header() chooses the table that later key/value lines fill, and key_value_statement() reads a
// key and a value and files them there. The parse functions share the cursor pos_: each starts on
// the first character of its construct and leaves pos_ just after it. All errors leave through
// fail(), so no function returns a failure, and a half-built document is dropped with the parser.
class Parser {
 public:
  // The text is viewed, not copied, so it must outlive the parser.
  explicit Parser(std::string_view text) : text_(text) {}

  // Meant to be called once per parser, since it moves the document out at the end.
  TomlDocument run() {
    // Checked before anything else, because the string readers copy bytes one at a time and rely
    // on multi-byte sequences being whole.
    std::size_t bad = find_invalid_utf8(text_);
    if (bad != std::string_view::npos) fail(bad, "invalid UTF-8");
    // The mark is stepped over, not cut off, so all offsets still count from the start of the
    // given text.
    if (text_.starts_with(kByteOrderMark)) pos_ = kByteOrderMark.size();
    doc_.root = new_table(TomlKind::table, TomlTableOrigin::root, {0, text_.size()}, {});
    current_ = &doc_.root;
    while (true) {
      // Taken before the blanks are skipped, so that the statement's line includes its
      // indentation.
      std::size_t line_begin = pos_;
      skip_ws();
      if (eof()) break;
      char c = peek();
      if (c == '#') {
        skip_comment();
        end_of_line("a comment");
      } else if (at_newline()) {
        consume_newline();
      } else if (c == '[') {
        header(line_begin);
      } else {
        key_value_statement(line_begin);
      }
    }
    return std::move(doc_);
  }

 private:
  // Throws, and never returns. Callers depend on that: the code after a failed check takes for
  // granted that the check held.
  [[noreturn]] void fail(std::size_t at, std::string message, TomlKeyPath path = {}) {
    throw ParseFailure{toml_error_at(text_, at, std::move(message), std::move(path))};
  }

  bool eof() const { return pos_ >= text_.size(); }
  // Gives '\0' past the end, so looking ahead needs no bounds check. A NUL byte in the text looks
  // the same, which is why eof() is asked separately where the two must be told apart.
  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }
  // A carriage return counts only when a line feed follows; a lone one is refused as a control
  // character in comments and strings.
  bool at_newline() const { return peek() == '\n' || (peek() == '\r' && peek(1) == '\n'); }
  // Must be called only when at_newline() holds, since it steps two characters on any carriage
  // return without looking at the next.
  void consume_newline() { pos_ += peek() == '\r' ? 2 : 1; }

  void skip_ws() {
    while (!eof() && (peek() == ' ' || peek() == '\t')) ++pos_;
  }

  // Starts on the `#` and stops in front of the newline, leaving it for the caller to consume.
  void skip_comment() {
    ++pos_;
    while (!eof() && peek() != '\n') {
      auto c = static_cast<unsigned char>(peek());
      if (c == '\r' && peek(1) == '\n') break;
      if (is_control(c))
        fail(pos_, fmt::format("{} is not allowed in a comment", describe_char(peek())));
      ++pos_;
    }
  }

  // Blanks, newlines and comments, as they may stand inside arrays and inline tables.
  void skip_blank() {
    while (true) {
      skip_ws();
      if (peek() == '#') {
        skip_comment();
      } else if (at_newline()) {
        consume_newline();
      } else {
        return;
      }
    }
  }

  // Finishes a statement: blanks and a comment may follow, then a newline or the end of the text.
  // Anything else is an error, so `a = 1 b = 2` fails at the b.
  void end_of_line(std::string_view after) {
    skip_ws();
    if (peek() == '#') skip_comment();
    if (eof()) return;
    if (at_newline()) {
      consume_newline();
      return;
    }
    fail(pos_, fmt::format("expected a newline after {}, found {}", after, describe_char(peek())));
  }

  // ---- keys ----

  // `depth`: how many tables deep the key already stands. Each part of a dotted key opens one
  // more table, so a long key is refused like deep values: a short hostile line must not build
  // a tower of tables that the recursive walks over the document cannot descend.
  std::vector<KeyPart> parse_key(int depth) {
    // The limit is tested before each part is read. With depth 0, 129 parts pass and a 130th
    // fails, as 0 + 129 exceeds 128; inside a table whose path has one part, one part fewer fits.
    std::vector<KeyPart> parts;
    while (true) {
      skip_ws();
      if (depth + static_cast<int>(parts.size()) > kMaxDepth) {
        fail(pos_, "keys are nested too deeply");
      }
      parts.push_back(parse_simple_key());
      skip_ws();
      if (peek() != '.') return parts;
      ++pos_;
    }
  }

  // Reads one bare or quoted part. A dot is not a bare key character, so `1.2` gives two parts,
  // while a quoted part may hold dots and may be empty.
  KeyPart parse_simple_key() {
    std::size_t start = pos_;
    KeyPart part;
    char c = peek();
    if (c == '"' || c == '\'') {
      // Three quotes in a row would otherwise be read as an empty key followed by a stray quote,
      // with a less helpful error.
      if (peek(1) == c && peek(2) == c) fail(pos_, "a key cannot be a multi-line string");
      part.key = c == '"' ? basic_string() : literal_string();
    } else {
      while (!eof() && is_bare_key_char(peek())) ++pos_;
      if (pos_ == start) {
        if (eof() || at_newline()) fail(pos_, "expected a key");
        fail(pos_, fmt::format("expected a key, found {}", describe_char(peek())));
      }
      part.key = std::string(text_.substr(start, pos_ - start));
    }
    part.raw = std::string(text_.substr(start, pos_ - start));
    part.span = {start, pos_};
    return part;
  }

  // ---- statements ----

  void key_value_statement(std::size_t line_begin) {
    std::size_t begin = pos_;
    // The parts of the current table's path count toward the limit, because the new tables will
    // stand below it.
    std::vector<KeyPart> keys = parse_key(static_cast<int>(current_path_.size()));
    if (peek() != '=') {
      if (eof() || at_newline()) fail(pos_, "expected `=` after a key");
      fail(pos_, fmt::format("expected `=` after a key, found {}", describe_char(peek())));
    }
    ++pos_;
    skip_ws();
    std::size_t value_begin = pos_;
    TomlValue value = parse_value(0);
    // Kept before end_of_line() moves on, so that the spans end with the value and leave out a
    // trailing comment.
    std::size_t value_end = pos_;
    TomlKeyPath path = joined(current_path_, keys, keys.size());
    // Files the value before the rest of the line is checked, so a duplicate key is reported ahead
    // of stray text after the value.
    insert_dotted(*current_, current_path_, keys, std::move(value), false);
    end_of_line("a value");
    doc_.statements.push_back(TomlStatement{TomlStatement::Kind::key_value,
                                            std::move(path),
                                            section_,
                                            line_begin,
                                            {begin, value_end},
                                            {value_begin, value_end},
                                            pos_});
  }

  // Adds `value` under the dotted key to `target`, making the tables before the last key.
  void insert_dotted(TomlValue& target, const TomlKeyPath& base, const std::vector<KeyPart>& keys,
                     TomlValue value, bool in_inline) {
    // Tables made inside braces are of the inline kind and the others of the table kind. Both get
    // the origin `dotted`, which marks them as open to further dotted keys in the same place.
    TomlKind table_kind = in_inline ? TomlKind::inline_table : TomlKind::table;
    TomlValue* node = &target;
    // Walks all parts but the last. `a.b = 1` then `a.c = 2` works, since the first line made a
    // with the origin `dotted`. After `a = {}` or `[a.b]`, a has another kind or origin and cannot
    // be entered this way.
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
      TomlTable& table = *node->as_table();
      TomlValue* child = table.find(keys[i].key);
      TomlKeyPath path = joined(base, keys, i + 1);
      if (!child) {
        child = add_entry(table, keys[i],
                          new_table(table_kind, TomlTableOrigin::dotted, keys[i].span, path));
      } else if (child->kind != table_kind ||
                 child->as_table()->origin != TomlTableOrigin::dotted) {
        fail(keys[i].span.begin, blocked_message(*child, path), path);
      }
      node = child;
    }
    const KeyPart& last = keys.back();
    TomlKeyPath path = joined(base, keys, keys.size());
    TomlTable& table = *node->as_table();
    if (table.find(last.key)) {
      fail(last.span.begin, fmt::format("duplicate key `{}`", format_toml_key_path(path)), path);
    }
    // Inside an inline table the paths are left unfinished, because the position of the outer
    // value is not known yet. The set_paths call for the outermost value fills them all in one
    // walk.
    if (!in_inline) set_paths(value, path);
    add_entry(table, last, std::move(value));
  }

  // Explains why a dotted key cannot pass through `existing`. The order matters: both table kinds
  // are handled first, so the last text is for values that are no tables.
  std::string blocked_message(const TomlValue& existing, const TomlKeyPath& path) {
    std::string name = format_toml_key_path(path);
    if (existing.kind == TomlKind::inline_table) {
      return fmt::format("inline table `{}` cannot be extended", name);
    }
    if (existing.kind == TomlKind::table) {
      return fmt::format(
          "table `{}` is defined by a header and cannot be extended with dotted keys", name);
    }
    return fmt::format("`{}` is already defined as {} and cannot hold keys", name,
                       toml_type_with_article(existing));
  }

  // Handles `[a.b]` and `[[a.b]]`. It walks from the root to the parent of the last key, creates
  // or reopens the table there, and makes it the target of the lines that follow. Header names are
  // absolute, so the current table plays no part in the lookup.
  void header(std::size_t line_begin) {
    std::size_t begin = pos_;
    bool array = peek(1) == '[';
    pos_ += array ? 2 : 1;
    std::vector<KeyPart> keys = parse_key(0);
    if (peek() != ']') fail(pos_, "expected `]` to close the table header");
    ++pos_;
    if (array) {
      if (peek() != ']') fail(pos_, "expected `]]` to close the array-of-tables header");
      ++pos_;
    }
    TomlSpan span{begin, pos_};
    TomlKeyPath path = joined({}, keys, keys.size());
    std::string name = format_toml_key_path(path);

    TomlValue* node = &doc_.root;
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
      TomlTable& table = *node->as_table();
      TomlValue* child = table.find(keys[i].key);
      TomlKeyPath prefix = joined({}, keys, i + 1);
      if (!child) {
        child =
            add_entry(table, keys[i],
                      new_table(TomlKind::table, TomlTableOrigin::implicit, keys[i].span, prefix));
      } else if (child->kind == TomlKind::array_of_tables) {
        // A header below an array of tables belongs to its newest element: after two `[[a]]`
        // headers, `[a.b]` lands in the second. The list cannot be empty, since the code that
        // creates it adds a first table at once.
        child = &std::get<TomlArray>(child->data).back();
      } else if (child->kind != TomlKind::table) {
        std::string what = format_toml_key_path(prefix);
        fail(keys[i].span.begin,
             child->kind == TomlKind::inline_table
                 ? fmt::format("inline table `{}` cannot be extended", what)
                 : fmt::format("`{}` is already defined as {} and cannot hold keys", what,
                               toml_type_with_article(*child)),
             prefix);
      }
      node = child;
    }
    TomlTable& table = *node->as_table();
    const KeyPart& last = keys.back();
    TomlValue* child = table.find(last.key);
    if (!array) {
      if (!child) {
        child =
            add_entry(table, last, new_table(TomlKind::table, TomlTableOrigin::header, span, path));
      } else if (child->kind == TomlKind::table &&
                 child->as_table()->origin == TomlTableOrigin::implicit) {
        // Naming `[a.b]` first makes a implicitly, and a later `[a]` may still define it once.
        // Changing the origin to `header` is what makes a second `[a]` fail as a duplicate.
        child->as_table()->origin = TomlTableOrigin::header;
        child->span = span;
      } else if (child->kind == TomlKind::table &&
                 child->as_table()->origin == TomlTableOrigin::dotted) {
        fail(begin, fmt::format("table `{}` is already defined by dotted keys", name), path);
      } else if (child->kind == TomlKind::table) {
        fail(begin, fmt::format("duplicate table `[{}]`", name), path);
      } else {
        fail(begin,
             fmt::format("`{}` is already defined as {}", name, toml_type_with_article(*child)),
             path);
      }
    } else {
      if (!child) {
        TomlValue list;
        list.kind = TomlKind::array_of_tables;
        list.data = TomlArray{};
        list.span = span;
        list.path = path;
        child = add_entry(table, last, std::move(list));
      } else if (child->kind != TomlKind::array_of_tables) {
        // A plain array such as `a = []` has a different kind from one built by headers, so
        // `[[a]]` cannot add to it even when it is empty.
        fail(begin,
             child->kind == TomlKind::array
                 ? fmt::format("array `{}` is not an array of tables and cannot be extended", name)
                 : fmt::format("`{}` is already defined as {}", name,
                               toml_type_with_article(*child)),
             path);
      }
      auto& items = std::get<TomlArray>(child->data);
      // Each `[[...]]` header adds a fresh table, so the same keys may occur again in every
      // element.
      items.push_back(new_table(TomlKind::table, TomlTableOrigin::header, span, path));
      child = &items.back();
    }
    // Set anew from this walk, as adding entries or elements above may have moved the tables that
    // the old pointer led to.
    current_ = child;
    current_path_ = path;
    // The index this header's statement is about to get, which works because nothing is pushed
    // between here and the push below. Later key/value statements carry it to name their header.
    section_ = doc_.statements.size();
    end_of_line("a table header");
    auto kind = array ? TomlStatement::Kind::array_header : TomlStatement::Kind::table_header;
    doc_.statements.push_back(
        TomlStatement{kind, path, TomlStatement::kRootSection, line_begin, span, span, pos_});
  }

  // ---- values ----

  TomlValue parse_value(int depth) {
    // An outermost value has depth 0 and each array adds one, so depth 128 is still read and 129
    // is refused.
    if (depth > kMaxDepth) fail(pos_, "values are nested too deeply");
    std::size_t begin = pos_;
    TomlValue value;
    char c = peek();
    if (eof() || at_newline()) fail(pos_, "expected a value");
    if (c == '"' || c == '\'') {
      // `""` is an empty string, but three quotes open a multi-line one, so two characters of
      // lookahead decide.
      bool multi = peek(1) == c && peek(2) == c;
      std::string text;
      if (c == '"') {
        text = multi ? multiline_basic_string() : basic_string();
      } else {
        text = multi ? multiline_literal_string() : literal_string();
      }
      value = make_toml_string(std::move(text));
    } else if (c == '[') {
      value = parse_array(depth);
    } else if (c == '{') {
      value = parse_inline_table(depth);
    } else {
      value = parse_bare_value();
    }
    // The span is set here for all kinds of value, quotes and brackets included, so the readers
    // called above need not set it.
    value.span = {begin, pos_};
    return value;
  }

  // Takes the longest run of token characters first and then decides what it is: boolean,
  // date-time or number. The whole token therefore appears in the error message, as with `12abc`.
  TomlValue parse_bare_value() {
    std::size_t begin = pos_;
    while (!eof() && is_token_char(peek())) ++pos_;
    // A date may be followed by a space and a time: "1979-05-27 07:32:00".
    if (pos_ - begin == 10 && text_[begin + 4] == '-' && peek() == ' ' && is_ascii_digit(peek(1)) &&
        is_ascii_digit(peek(2)) && peek(3) == ':') {
      // Steps over the space so that date and time form one token. Without the digits and the
      // colon behind it, the space ends the value, as in `1979-05-27 # note`.
      ++pos_;
      while (!eof() && is_token_char(peek())) ++pos_;
    }
    std::string_view token = text_.substr(begin, pos_ - begin);
    if (token.empty()) fail(pos_, fmt::format("expected a value, found {}", describe_char(peek())));
    if (token == "true" || token == "false") return make_toml_boolean(token == "true");
    // The size test comes first and guards token[4]. A time alone, such as `07:32:00`, has just 8
    // characters and is recognised by its colon instead.
    bool date_like = token.size() >= 10 && is_ascii_digit(token[0]) && token[4] == '-';
    if (token.find(':') != std::string_view::npos || date_like) {
      auto datetime = parse_toml_datetime(token);
      if (!datetime) fail(begin, fmt::format("invalid date-time `{}`", token));
      return make_toml_datetime(*datetime);
    }
    bool numeric = is_ascii_digit(token[0]) || token[0] == '+' || token[0] == '-' ||
                   token == "inf" || token == "nan";
    // Catches unquoted words such as `a = hello`, where a hint about quotes helps more than a
    // complaint about a number.
    if (!numeric) fail(begin, fmt::format("invalid value `{}` (strings must be quoted)", token));
    auto number = parse_toml_number(token);
    if (!number) fail(begin, number.error());
    return std::move(*number);
  }

  // Loops over items with blanks, newlines and comments allowed around them. After a comma the
  // loop starts over and looks for `]` first, so `[1, 2,]` is accepted, while `[,]` fails because
  // a comma starts no value.
  TomlValue parse_array(int depth) {
    std::size_t begin = pos_;
    ++pos_;
    TomlArray items;
    while (true) {
      skip_blank();
      if (peek() == ']') {
        ++pos_;
        break;
      }
      items.push_back(parse_value(depth + 1));
      skip_blank();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        break;
      }
      // Points at the opening bracket, since the end of the text would not show which array was
      // left open.
      if (eof()) fail(begin, "unterminated array");
      fail(pos_, fmt::format("expected `,` or `]` in an array, found {}", describe_char(peek())));
    }
    return make_toml_array(std::move(items));
  }

  // Reads `{...}`. Blanks, newlines, comments and a trailing comma are allowed between members,
  // but a key, its `=` and the start of its value must share a line. Its table has the origin
  // `inline_`, so dotted keys cannot add to it from outside.
  TomlValue parse_inline_table(int depth) {
    std::size_t begin = pos_;
    ++pos_;
    TomlValue value = new_table(TomlKind::inline_table, TomlTableOrigin::inline_, {}, {});
    std::vector<TomlInlineMember> members;
    while (true) {
      skip_blank();
      if (peek() == '}') {
        ++pos_;
        break;
      }
      if (eof()) fail(begin, "unterminated inline table");
      std::size_t member_begin = pos_;
      std::vector<KeyPart> keys = parse_key(depth);
      if (peek() != '=') {
        if (eof() || at_newline()) fail(pos_, "expected `=` after a key");
        fail(pos_, fmt::format("expected `=` after a key, found {}", describe_char(peek())));
      }
      ++pos_;
      skip_ws();
      // Each key part opens a level, so a value after `a.b.c =` is read three levels deeper than
      // the table itself.
      TomlValue member = parse_value(depth + static_cast<int>(keys.size()));
      insert_dotted(value, {}, keys, std::move(member), true);
      // Paths in the member list are relative to this inline table, and the span runs from the key
      // to the end of the value.
      members.push_back(TomlInlineMember{joined({}, keys, keys.size()), {member_begin, pos_}});
      skip_blank();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        break;
      }
      if (eof()) fail(begin, "unterminated inline table");
      fail(pos_,
           fmt::format("expected `,` or `}}` in an inline table, found {}", describe_char(peek())));
    }
    value.as_table()->members = std::move(members);
    return value;
  }

  // ---- strings ----

  void check_string_char(std::size_t start) {
    auto c = static_cast<unsigned char>(peek());
    if (eof()) fail(start, "unterminated string");
    if (c == '\n' || (c == '\r' && peek(1) == '\n')) {
      fail(pos_, "a single-line string cannot hold a newline");
    }
    if (is_control(c))
      fail(pos_, fmt::format("{} is not allowed in a string", describe_char(peek())));
  }

  std::string basic_string() {
    std::size_t start = pos_;
    ++pos_;
    std::string out;
    while (true) {
      if (peek() == '"' && !eof()) {
        ++pos_;
        return out;
      }
      check_string_char(start);
      // An escaped quote is consumed whole by escape(), so the closing test above never sees it.
      if (peek() == '\\') {
        escape(out);
      } else {
        out += peek();
        ++pos_;
      }
    }
  }

  // No escapes here: a backslash is an ordinary character, and nothing can put a single quote
  // inside.
  std::string literal_string() {
    std::size_t start = pos_;
    ++pos_;
    std::string out;
    while (true) {
      if (peek() == '\'' && !eof()) {
        ++pos_;
        return out;
      }
      check_string_char(start);
      out += peek();
      ++pos_;
    }
  }

  // Reads a run of closing quotes: up to two quotes may stand right before the delimiter.
  bool close_multiline(char quote, std::string& out) {
    std::size_t run = 0;
    while (peek(run) == quote) ++run;
    // One or two quotes are plain content, and reading goes on.
    if (run < 3) {
      out.append(run, quote);
      pos_ += run;
      return false;
    }
    if (run > 5) fail(pos_ + 5, "too many quotes at the end of a multi-line string");
    // The last three quotes are the delimiter and those before them are content: a run of five
    // ends the string and adds two quotes to it. A run of six or more has been refused above.
    out.append(run - 3, quote);
    pos_ += run;
    return true;
  }

  void multiline_char(std::size_t start, std::string& out) {
    auto c = static_cast<unsigned char>(peek());
    if (eof()) fail(start, "unterminated multi-line string");
    if (c == '\n') {
      out += '\n';
      ++pos_;
    } else if (c == '\r' && peek(1) == '\n') {
      // Line breaks are kept as they stand in the text, so a CRLF is not reduced to a line feed.
      out += "\r\n";
      pos_ += 2;
    } else if (is_control(c)) {
      fail(pos_, fmt::format("{} is not allowed in a string", describe_char(peek())));
    } else {
      out += peek();
      ++pos_;
    }
  }

  std::string multiline_basic_string() {
    std::size_t start = pos_;
    pos_ += 3;
    // A newline right after the opening quotes is not part of the string; just this first one is
    // dropped.
    if (at_newline()) consume_newline();
    std::string out;
    while (true) {
      if (peek() == '"' && !eof()) {
        if (close_multiline('"', out)) return out;
        continue;
      }
      if (peek() == '\\' && !eof()) {
        // A backslash that ends a line swallows the line break and the blanks that follow.
        std::size_t p = pos_ + 1;
        while (p < text_.size() && (text_[p] == ' ' || text_[p] == '\t')) ++p;
        // Looks ahead with `p` and leaves pos_ on the backslash, so that if no line end follows,
        // escape() reads the sequence and reports errors at the right place.
        bool line_end = p < text_.size() &&
                        (text_[p] == '\n' ||
                         (text_[p] == '\r' && p + 1 < text_.size() && text_[p + 1] == '\n'));
        if (line_end) {
          pos_ = p;
          // Swallows further empty lines and indentation too: "one " and a backslash, then a line
          // with "  two", give "one two".
          while (!eof() && (peek() == ' ' || peek() == '\t' || at_newline())) {
            if (at_newline()) {
              consume_newline();
            } else {
              ++pos_;
            }
          }
          continue;
        }
        escape(out);
        continue;
      }
      multiline_char(start, out);
    }
  }

  std::string multiline_literal_string() {
    std::size_t start = pos_;
    pos_ += 3;
    if (at_newline()) consume_newline();
    std::string out;
    while (true) {
      if (peek() == '\'' && !eof()) {
        if (close_multiline('\'', out)) return out;
        continue;
      }
      multiline_char(start, out);
    }
  }

  // Reads one escape sequence, starting on the backslash, and appends what it stands for. Errors
  // point at the backslash.
  void escape(std::string& out) {
    std::size_t start = pos_;
    ++pos_;
    char c = peek();
    if (eof()) fail(start, "unterminated string");
    ++pos_;
    switch (c) {
      case 'b':
        out += '\b';
        return;
      case 't':
        out += '\t';
        return;
      case 'n':
        out += '\n';
        return;
      case 'f':
        out += '\f';
        return;
      case 'r':
        out += '\r';
        return;
      case 'e':
        out += '\x1b';
        return;
      case '"':
        out += '"';
        return;
      case '\\':
        out += '\\';
        return;
      case 'x':
        // The digits name a code point, not a raw byte: `\xE9` is U+00E9 and goes out as two bytes
        // of UTF-8.
        out_code_point(out, start, 2);
        return;
      case 'u':
        out_code_point(out, start, 4);
        return;
      case 'U':
        out_code_point(out, start, 8);
        return;
      default:
        break;
    }
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') {
      fail(start, "invalid escape sequence: a backslash before a blank");
    }
    fail(start, fmt::format("invalid escape sequence `\\{}`", c));
  }

  // Reads exactly `digits` hexadecimal digits. With E9 the value goes from 14 to 14 * 16 + 9 =
  // 233. Eight digits at most fill 32 bits, so the sum cannot overflow before the range check.
  void out_code_point(std::string& out, std::size_t start, std::size_t digits) {
    std::uint32_t cp = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      char h = peek();
      const int v = hex_digit_value(h);
      if (v < 0) {
        fail(start, fmt::format("invalid escape sequence: expected {} hexadecimal digits", digits));
      }
      cp = cp * 16 + static_cast<std::uint32_t>(v);
      ++pos_;
    }
    // Surrogates and values above 0x10FFFF are no characters and have no valid UTF-8 form, so
    // appending them would break the encoding of the result.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      fail(start, fmt::format("invalid escape sequence: U+{:X} is not a Unicode scalar value", cp));
    }
    append_utf8(out, cp);
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  TomlDocument doc_;
  // Points into doc_. It stays valid between headers because key/value lines add entries to this
  // table or below it, never to the lists that contain it.
  TomlValue* current_ = nullptr;
  TomlKeyPath current_path_;
  // Index of the latest header statement, or kRootSection until the first header is read.
  std::size_t section_ = TomlStatement::kRootSection;
};

}  // namespace

// The one place where parser exceptions become a returned error; the failure is caught by
// non-const reference so that its error can be moved out. Running out of memory is reported in the
// same way, at offset 0, as no position is to blame.
std::expected<TomlDocument, TomlError> parse_toml(std::string_view text) {
  try {
    return Parser(text).run();
  } catch (ParseFailure& failure) {
    return std::unexpected(std::move(failure.error));
  } catch (const std::bad_alloc&) {
    return std::unexpected(toml_error_at(text, 0, "document too large to read"));
  }
}

}  // namespace base
