// The `--event-filter` argument: a file path or inline JSON, read into the run's event filter with
// positions in its messages.
#include "app/event/event_filter_arg.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "base/error/try.hpp"
#include "base/fs/file_read.hpp"
#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/record/record_messages.hpp"
#include "base/text/text_position.hpp"
#include "base/text/utf8.hpp"
#include "base/yaml/yaml_reader.hpp"

namespace tessaloom {
namespace {

constexpr std::array<std::string_view, 2> kFilterKeys{"include", "exclude"};
// Any key but "include" selects the exclude list, so callers must refuse unknown keys before they
// call this.
std::vector<EventMatcher>& list_of(Filter& filter, std::string_view key) {
  return key == "include" ? filter.include : filter.exclude;
}

// ---- Inline JSON -------------------------------------------------------------------------------

// Walks the inline object with the positions a streaming reader would report: a refusal of a
// value stands just after that value, one of a key just after the key.
class InlineReader {
 public:
  // Keeps a view, not a copy: the text must outlive the reader.
  explicit InlineReader(std::string_view text) : text_(text) {}

  // Walks the object key by key and stops at the first refusal. A key is read as a general JSON
  // value and then required to be a string. After a comma the loop expects another key, so
  // `{"include":[],}` fails when it tries to read one at the closing brace.
  std::expected<Filter, std::string> read() {
    skip_ws();
    if (!eat('{')) return syntax_error();
    Filter filter;
    bool seen[2] = {false, false};
    skip_ws();
    if (eat('}')) return finish(std::move(filter));
    while (true) {
      skip_ws();
      auto key = BASE_TRY(read_value());
      if (!key.value.is_string()) return syntax_error();
      const std::string name = key.value.get<std::string>();
      // The position moves past the key before the key is judged, since the two refusals below are
      // placed just after it.
      pos_ = key.end;
      // 0 and 1 index `seen`, and 2 means an unknown key. The check for 2 must come before `seen`
      // is touched, as the array has two entries.
      const std::size_t index = name == "include" ? 0 : name == "exclude" ? 1 : 2;
      if (index == 2) return fail(base::unknown_field_message(name, kFilterKeys), pos_);
      if (seen[index]) return fail(base::duplicate_field_message(name), pos_);
      seen[index] = true;
      skip_ws();
      if (!eat(':')) return syntax_error();
      list_of(filter, name) = BASE_TRY(read_list());
      skip_ws();
      if (eat(',')) continue;
      if (eat('}')) return finish(std::move(filter));
      return syntax_error();
    }
  }

 private:
  // Reads one list of matchers. Null is refused here like any other value that is not an array,
  // whereas the file form takes a null list as empty.
  std::expected<std::vector<EventMatcher>, std::string> read_list() {
    skip_ws();
    if (!eat('[')) {
      // The wrong value is read to its end, because the message needs its type and the refusal is
      // placed just after it.
      auto value = BASE_TRY(read_value());
      return fail(base::invalid_type_message(value.value, "a sequence"), value.end);
    }
    std::vector<EventMatcher> matchers;
    skip_ws();
    if (eat(']')) return matchers;
    while (true) {
      skip_ws();
      auto element = BASE_TRY(read_value());
      pos_ = element.end;
      if (!element.value.is_object()) {
        return fail(base::invalid_type_message(element.value, "a map"), pos_);
      }
      auto matcher = matcher_from_map(element.value);
      // `matcher_from_map` knows no positions, so its objection is placed after the whole element,
      // not at the offending key inside it.
      if (!matcher) return fail(matcher.error(), pos_);
      matchers.push_back(std::move(*matcher));
      skip_ws();
      if (eat(',')) continue;
      if (eat(']')) return matchers;
      return syntax_error();
    }
  }

  // Reads the value at `pos_` but does not advance. Callers set `pos_` from the returned `end`
  // when they go on.
  std::expected<base::JsonValueEnd, std::string> read_value() {
    auto value = base::parse_json_value_at(text_, pos_);
    if (!value) return std::unexpected(value.error().render());
    return std::move(*value);
  }

  // Called once the closing brace is eaten. Only white space may follow, so `{} x` is a syntax
  // error.
  std::expected<Filter, std::string> finish(Filter filter) {
    skip_ws();
    if (pos_ != text_.size()) return syntax_error();
    return filter;
  }

  // Whatever broke the text's syntax here, worded and placed as the JSON reader reports it.
  std::unexpected<std::string> syntax_error() const {
    // Parses the whole text again just to obtain the JSON reader's own wording and position. The
    // fixed message below serves when that parse finds no fault although the walk stopped.
    auto whole = base::parse_json(text_);
    if (!whole) return std::unexpected(whole.error().render());
    return std::unexpected(std::string("expected value at line 1 column 1"));
  }

  // A refusal placed at byte `end`: the line, and the characters of that line up to `end`.
  std::unexpected<std::string> fail(const std::string& message, std::size_t end) const {
    // The column is that of the last character before `end`, not of the one at it.
    base::SourcePos pos = base::source_pos_at(text_, end);
    // With `{"x":1}` the key ends at byte 4, where the colon stands. Stepping back one column
    // reports the key's closing quote instead.
    --pos.column;
    return std::unexpected(base::message_at(message, pos));
  }

  void skip_ws() {
    while (pos_ < text_.size() && base::is_json_white_space(text_[pos_])) ++pos_;
  }
  // Consumes `c` only if it is the next character. At the end of the text it returns false and
  // leaves the position alone, so callers can try one character after another.
  bool eat(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  std::string_view text_;
  // A byte offset into `text_`, while the columns in messages count characters.
  std::size_t pos_ = 0;
};

// ---- YAML or JSON file -------------------------------------------------------------------------

std::expected<std::vector<EventMatcher>, base::RecordError> read_yaml_list(
    const base::ValueRef& v) {
  std::vector<EventMatcher> matchers;
  if (v.json().is_null()) return matchers;  // softened: a list without value is empty
  if (!v.json().is_array()) {
    return std::unexpected(v.error(base::invalid_type_message(v.json(), "a sequence")));
  }
  for (std::size_t i = 0; i < v.json().size(); ++i) {
    const base::ValueRef element = v.child(i);
    if (element.json().is_null()) {
      matchers.emplace_back();  // a matcher naming nothing, which the check refuses
      continue;
    }
    if (!element.json().is_object()) {
      return std::unexpected(element.error(base::invalid_type_message(element.json(), "a map")));
    }
    auto matcher = matcher_from_map(element.json());
    // The matcher's own message carries no position, so the element it came from supplies one.
    if (!matcher) return std::unexpected(element.error(matcher.error()));
    matchers.push_back(std::move(*matcher));
  }
  return matchers;
}

// Reads the file form. Unlike the inline reader it works on a finished document, so positions come
// from the source nodes kept beside the values.
std::expected<Filter, base::RecordError> read_yaml_filter(const base::ValueRef& root) {
  Filter filter;
  const base::Json& value = root.json();
  if (value.is_null()) return filter;  // softened: a null document is the empty filter
  if (!value.is_object()) {
    return std::unexpected(root.error(base::invalid_type_message(value, "struct Filter")));
  }
  const base::SourceNode* source = root.source();
  // Keys in document order, repeats included, so that a repeated list is refused where it stands.
  std::vector<std::pair<std::string, std::optional<base::SourcePos>>> keys;
  // A JSON object holds one entry per key, so repeats show only in the source node's key list.
  // Without that list the keys come from the object itself, and refusals then carry no position.
  if (source != nullptr && !source->keys.empty()) {
    for (const auto& key : source->keys) keys.emplace_back(key.text, key.pos);
  } else {
    for (auto it = value.begin(); it != value.end(); ++it)
      keys.emplace_back(it.key(), std::nullopt);
  }
  bool seen[2] = {false, false};
  for (const auto& [name, pos] : keys) {
    const std::size_t index = name == "include" ? 0 : name == "exclude" ? 1 : 2;
    if (index == 2) {
      return std::unexpected(
          base::RecordError{base::unknown_field_message(name, kFilterKeys), pos});
    }
    // The second occurrence is the one refused, at its own position. The keys come in document
    // order, so the first fault in the file is the one reported.
    if (seen[index]) {
      return std::unexpected(base::RecordError{base::duplicate_field_message(name), pos});
    }
    seen[index] = true;
    const auto member = root.member(name);
    if (!member) continue;
    auto list = BASE_TRY(read_yaml_list(*member));
    list_of(filter, name) = std::move(list);
  }
  return filter;
}

}  // namespace

// An absent option gives an empty optional, while `{}` gives a filter with two empty lists, which
// passes the check because there is no matcher to object to.
AppResult<std::optional<Filter>> parse_event_filter_arg(const std::optional<std::string>& text) {
  if (!text) return std::optional<Filter>{};
  const std::string& arg = *text;
  std::expected<Filter, std::string> read;
  // Trimming serves this test only. The reader receives the untrimmed text, so leading blanks and
  // line breaks count in the positions it reports.
  if (base::trim_white_space(arg).starts_with('{')) {
    read = InlineReader(arg).read();
    if (!read)
      return std::unexpected(AppError::config("--event-filter is not a filter: " + read.error()));
  } else {
    auto contents = base::read_file_utf8(arg);
    if (!contents) {
      return std::unexpected(AppError::config(
          fmt::format("cannot read --event-filter {}: {}", arg, contents.error().text)));
    }
    base::YamlOptions options;
    // Lets a document with repeated keys through the YAML reader, so that `read_yaml_filter` can
    // refuse a repeated `include` or `exclude` with its own message and position.
    options.duplicate_keys = base::DuplicateKeys::last_wins;
    options.require_document = true;
    auto document = base::read_yaml_document(*contents, options);
    if (!document) {
      return std::unexpected(
          AppError::config(fmt::format("{} is not a filter: {}", arg, document.error().text())));
    }
    auto filter = read_yaml_filter(document->root());
    if (!filter) {
      return std::unexpected(
          AppError::config(fmt::format("{} is not a filter: {}", arg, filter.error().text())));
    }
    read = std::move(*filter);
  }
  // Both forms meet here, so the same rules hold for each. This is also where an empty matcher,
  // such as the one made from a null list element in a file, is turned away.
  if (auto objection = check_event_filter(*read)) {
    return std::unexpected(AppError::config("`--event-filter`: " + *objection));
  }
  return std::optional<Filter>(std::move(*read));
}

}  // namespace tessaloom
