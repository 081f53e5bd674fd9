// Schemas and answers whose checks must cost what the check really does, each at the size an
// answer may have: the schema's tests hold them to their verdicts and to whether the budget
// refuses them, and the bench times them beside their small forms.
#pragma once

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"

namespace base::testing {

struct SchemaCostCase {
  Json schema;
  Json answer;
};

// `count` texts of `bytes` bytes, each with its index in front, under `{"items":{"pattern":...}}`.
inline SchemaCostCase texts_under_pattern(std::string_view pattern, std::size_t count,
                                          std::size_t bytes, char fill = 'x') {
  Json texts = Json::array();
  for (std::size_t i = 0; i < count; ++i) {
    std::string text(bytes, fill);
    text.replace(0, std::min(bytes, std::to_string(i).size()), std::to_string(i));
    texts.push_back(std::move(text));
  }
  return {Json{{"items", {{"type", "string"}, {"pattern", std::string(pattern)}}}},
          std::move(texts)};
}

// `count` objects with a note of `bytes` bytes under a pattern that any line of at most 1000
// characters matches.
inline SchemaCostCase notes(std::size_t count, std::size_t bytes) {
  Json items = Json::array();
  for (std::size_t i = 0; i < count; ++i) {
    items.push_back({{"id", i}, {"note", std::string(bytes, 'n')}});
  }
  const Json note = {{"type", "string"}, {"pattern", "^.{0,1000}$"}};
  return {Json{{"items",
                {{"type", "object"}, {"required", {"note"}}, {"properties", {{"note", note}}}}}},
          std::move(items)};
}

// `count` objects `{"name":"Ana Lima 7"}` under a pattern of letters, digits and a few signs.
inline SchemaCostCase person_names(std::size_t count) {
  const Json name = {{"type", "string"}, {"pattern", "^[\\p{L}\\p{N} .,'-]{1,200}$"}};
  Json items = Json::array();
  for (std::size_t i = 0; i < count; ++i) items.push_back({{"name", "Ana Lima 7"}});
  return {Json{{"items", {{"properties", {{"name", name}}}}}}, std::move(items)};
}

// A text of about `bytes` bytes of prose with links to PDF documents in it, under a pattern that
// finds one.
inline SchemaCostCase pdf_links(std::size_t bytes) {
  std::string text;
  for (int i = 0; text.size() < bytes; ++i) {
    text += "See https://example.org/reports/" + std::to_string(i) +
            "/summary.pdf for the details of part " + std::to_string(i) + ". ";
  }
  return {Json{{"type", "string"}, {"pattern", "https?://[^\\s]{1,200}\\.pdf"}}, Json(text)};
}

// `objects` items under a union of 100 variants, each reached through `$defs` and told apart by
// the names it requires.
inline SchemaCostCase variants_union(std::size_t objects) {
  Json defs = Json::object();
  Json branches = Json::array();
  for (int v = 0; v < 100; ++v) {
    const std::string tag = "v" + std::to_string(v);
    const std::string field = "f" + std::to_string(v);
    defs[tag] = {{"type", "object"},
                 {"required", {"kind", field}},
                 {"properties", {{"kind", {{"const", tag}}}, {field, {{"type", "integer"}}}}}};
    branches.push_back({{"$ref", "#/$defs/" + tag}});
  }
  Json items = Json::array();
  for (std::size_t i = 0; i < objects; ++i) {
    const std::size_t v = i % 100;
    items.push_back({{"kind", "v" + std::to_string(v)}, {"f" + std::to_string(v), i}});
  }
  return {Json{{"$defs", defs}, {"items", {{"oneOf", branches}}}}, std::move(items)};
}

// `bytes` random "a" and "b", the same for the same size.
inline std::string random_ab(std::size_t bytes, unsigned seed = 1) {
  std::string text(bytes, 'a');
  std::mt19937 random(seed);
  for (char& c : text) c = (random() & 1) != 0 ? 'a' : 'b';
  return text;
}

// 100 patterns like `a[ab]{20}c` that RE2's fast engine cannot hold over random "a" and "b".
inline Json counted_patterns() {
  Json patterns = Json::array();
  for (int i = 0; i < 100; ++i) {
    patterns.push_back("a[ab]{" + std::to_string(20 + i % 5) + "}c" + std::to_string(i));
  }
  return patterns;
}

// A text of `bytes` random "a" and "b" under an `allOf` of those 100 patterns.
inline SchemaCostCase counted_patterns_all_of(std::size_t bytes) {
  Json all = Json::array();
  for (const Json& pattern : counted_patterns()) all.push_back({{"not", {{"pattern", pattern}}}});
  return {Json{{"allOf", all}}, Json(random_ab(bytes))};
}

// An object whose names, 90 random "a" and "b" each, add up to `bytes`, under
// `patternProperties` of the same 100 patterns.
inline SchemaCostCase counted_pattern_properties(std::size_t bytes) {
  Json properties = Json::object();
  for (const Json& pattern : counted_patterns()) {
    properties[pattern.get<std::string>()] = {{"type", "string"}};
  }
  Json object = Json::object();
  // Appended to the storage directly: the names differ, and the object's own insert would search
  // every earlier one.
  auto& members = static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
  for (std::size_t i = 0; i * 90 < bytes; ++i) {
    const std::string index = std::to_string(i);
    members.emplace_back(index + random_ab(90 - index.size(), static_cast<unsigned>(i)), i);
  }
  return {Json{{"patternProperties", properties}}, std::move(object)};
}

// `count` texts of `bytes` random "a" and "b" under `a.{0,300}c`.
inline SchemaCostCase counted_repetition_texts(std::size_t count, std::size_t bytes) {
  Json texts = Json::array();
  for (std::size_t i = 0; i < count; ++i)
    texts.push_back(random_ab(bytes, static_cast<unsigned>(i)));
  return {Json{{"items", {{"type", "string"}, {"pattern", "a.{0,300}c"}}}}, std::move(texts)};
}

// An object of `names` members whose names are `name_bytes` of emoji, against an `anyOf` of
// `branches` schemas that allow no member at all: every branch fails at every member.
inline SchemaCostCase closed_branches(std::size_t branches, std::size_t names,
                                      std::size_t name_bytes) {
  Json any = Json::array();
  for (std::size_t i = 0; i < branches; ++i) any.push_back({{"additionalProperties", false}});
  Json object = Json::object();
  std::string emoji;
  while (emoji.size() + 4 <= name_bytes) emoji += "\xF0\x9F\x98\x80";
  for (std::size_t i = 0; i < names; ++i) object[std::to_string(i) + emoji] = i;
  return {Json{{"anyOf", any}}, std::move(object)};
}

// Prose of common English words, about `bytes` bytes (never more): sentences of six to fourteen
// words, each opening with a capital letter and closing with a full stop, with no digit in them.
inline std::string english_prose(std::size_t bytes, unsigned seed = 1) {
  static constexpr std::string_view kWords[] = {
      "the",     "of",      "and",    "to",       "in",      "is",       "was",     "that",
      "for",     "on",      "with",   "as",       "by",      "at",       "from",    "this",
      "which",   "be",      "or",     "are",      "an",      "not",      "but",     "had",
      "have",    "his",     "her",    "they",     "were",    "been",     "their",   "one",
      "all",     "would",   "there",  "what",     "about",   "when",     "some",    "can",
      "more",    "into",    "time",   "could",    "them",    "other",    "than",    "then",
      "now",     "only",    "its",    "over",     "also",    "after",    "work",    "first",
      "well",    "even",    "new",    "want",     "because", "any",      "these",   "give",
      "day",     "most",    "us",     "report",   "water",   "mountain", "garden",  "window",
      "village", "morning", "letter", "station",  "market",  "river",    "teacher", "doctor",
      "simple",  "careful", "quiet",  "bright",   "heavy",   "certain",  "public",  "several",
      "walked",  "carried", "opened", "noticed",  "wrote",   "brought",  "called",  "kept",
      "slowly",  "nearly",  "almost", "together", "across",  "behind",   "between", "without",
  };
  static constexpr std::string_view kNames[] = {"Anna", "Paris", "Monday", "Lisbon", "Thomas"};
  std::mt19937 random(seed);
  std::string text;
  for (;;) {
    std::string sentence;
    const std::size_t words = 6 + random() % 9;
    for (std::size_t w = 0; w < words; ++w) {
      if (w > 0) sentence.push_back(' ');
      if (w > 0 && random() % 12 == 0) {
        sentence += kNames[random() % std::size(kNames)];
      } else {
        sentence += kWords[random() % std::size(kWords)];
      }
    }
    sentence[0] = static_cast<char>(sentence[0] - 'a' + 'A');
    sentence += ". ";
    if (text.size() + sentence.size() > bytes) break;
    text += sentence;
  }
  if (text.empty()) text = std::string(bytes, 'x');
  return text;
}

// `{"pattern":...}` over one text.
inline SchemaCostCase text_under_pattern(std::string_view pattern, std::string text) {
  return {Json{{"pattern", std::string(pattern)}}, Json(std::move(text))};
}

// `count` questions of prose of `bytes` bytes each, the last one a "?", under a pattern that finds
// a question of at most 200 characters after a capital letter.
inline SchemaCostCase prose_questions(std::size_t count, std::size_t bytes) {
  Json texts = Json::array();
  for (std::size_t i = 0; i < count; ++i) {
    std::string text = english_prose(bytes - 1, static_cast<unsigned>(i + 1));
    while (!text.empty() && (text.back() == ' ' || text.back() == '.')) text.pop_back();
    text.push_back('?');
    texts.push_back(std::move(text));
  }
  return {Json{{"items", {{"type", "string"}, {"pattern", "[A-Z].{0,200}\\?"}}}}, std::move(texts)};
}

// `bytes` of "a" and random "a" and "b", the run of "a" 52.4% of it (524 KB of 1 MB), under
// `a.{0,300}c`: every "a" of the run may start a match, and no "c" ends one.
inline SchemaCostCase run_then_random_ab(std::size_t bytes) {
  const std::size_t run = bytes * 524 / 1000;
  return text_under_pattern("a.{0,300}c", std::string(run, 'a') + random_ab(bytes - run));
}

// `bytes` random "a" and "b" under an `allOf` of 100 distinct patterns `a[ab]{N}[cd]`, N from 20
// to 119: none matches.
inline SchemaCostCase distinct_counted_patterns(std::size_t bytes) {
  Json all = Json::array();
  for (int n = 20; n < 120; ++n) {
    all.push_back({{"pattern", "a[ab]{" + std::to_string(n) + "}[cd]"}});
  }
  return {Json{{"allOf", all}}, Json(random_ab(bytes))};
}

// `count` texts of 300 bytes, an "a", random "a" and "b" and a "c" at the end, under
// `a.{0,300}c` (each matches, from its first byte to its last), then `zeros` zeros the pattern
// passes over.
inline SchemaCostCase matching_texts(std::size_t count, std::size_t zeros) {
  Json items = Json::array();
  for (std::size_t i = 0; i < count; ++i) {
    items.push_back("a" + random_ab(298, static_cast<unsigned>(i)) + "c");
  }
  for (std::size_t i = 0; i < zeros; ++i) items.push_back(0);
  return {Json{{"items", {{"pattern", "a.{0,300}c"}}}}, std::move(items)};
}

// `count` texts of 100 random "a" and "b" under `contains` of `a.{0,300}c` with `minContains` 2:
// none matches.
inline SchemaCostCase texts_contain_counted_repetition(std::size_t count) {
  Json texts = Json::array();
  for (std::size_t i = 0; i < count; ++i) {
    texts.push_back(random_ab(100, static_cast<unsigned>(i)));
  }
  return {Json{{"contains", {{"pattern", "a.{0,300}c"}}}, {"minContains", 2}}, std::move(texts)};
}

// A text of `bytes` random "a" and "b" as the first item, under `prefixItems` of `a.{0,300}c`,
// then `zeros` zeros that no keyword reads.
inline SchemaCostCase padded_first_text(std::size_t bytes, std::size_t zeros) {
  Json items = Json::array();
  items.push_back(random_ab(bytes));
  for (std::size_t i = 0; i < zeros; ++i) items.push_back(0);
  return {Json{{"prefixItems", Json::array({{{"pattern", "a.{0,300}c"}}})}}, std::move(items)};
}

// An object of `count` members `key-NNdddd` (NN from 00 to 99, then four digits), each an
// integer, under `patternProperties` of the 100 patterns `^key-NN[0-9]{4}$`: each name matches
// one of them.
inline SchemaCostCase keyed_members(std::size_t count) {
  auto two = [](std::size_t n) { return std::string(n < 10 ? "0" : "") + std::to_string(n); };
  Json properties = Json::object();
  for (std::size_t n = 0; n < 100; ++n) {
    properties["^key-" + two(n) + "[0-9]{4}$"] = {{"type", "integer"}};
  }
  Json object = Json::object();
  // Appended to the storage directly: the names differ, and the object's own insert would search
  // every earlier one.
  auto& members = static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
  for (std::size_t i = 0; i < count; ++i) {
    std::string digits = std::to_string(i / 100 % 10'000);
    digits.insert(0, 4 - digits.size(), '0');
    members.emplace_back("key-" + two(i % 100) + digits, i);
  }
  return {Json{{"patternProperties", properties}}, std::move(object)};
}

// `count` short texts `item-N` under an `allOf` of 100 small patterns (an anchored name, a dash
// and up to 6 to 105 digits): each text meets every one.
inline SchemaCostCase texts_under_many_patterns(std::size_t count) {
  Json all = Json::array();
  for (int i = 0; i < 100; ++i) {
    all.push_back({{"pattern", "^[a-z]+-[0-9]{1," + std::to_string(6 + i) + "}$"}});
  }
  Json texts = Json::array();
  for (std::size_t i = 0; i < count; ++i) texts.push_back("item-" + std::to_string(i));
  return {Json{{"items", {{"type", "string"}, {"allOf", all}}}}, std::move(texts)};
}

// The same patterns under `not` over texts `item-x...` that each first one already fails: a valid
// answer reads each text with that one only.
inline SchemaCostCase texts_outside_many_patterns(std::size_t count) {
  SchemaCostCase check = texts_under_many_patterns(count);
  Json& items = check.schema["items"];
  items = Json{{"type", "string"}, {"not", {{"allOf", items["allOf"]}}}};
  for (Json& text : check.answer) text = "item-x" + text.get<std::string>().substr(5);
  return check;
}

// The same patterns in a union's first branch, which the answer's first text fails: the branch
// ends there and the second, which any texts meet, holds.
inline SchemaCostCase many_patterns_in_failing_branch(std::size_t count) {
  SchemaCostCase check = texts_under_many_patterns(count);
  check.schema = Json{{"anyOf", {check.schema, {{"items", {{"type", "string"}}}}}}};
  check.answer[0] = "no-match";
  return check;
}

// `count` texts of `bytes` bytes of prose read by 70 plain patterns of one definition that two
// `allOf` entries both apply to every item: the second reads what the first remembered.
inline SchemaCostCase texts_read_twice(std::size_t count, std::size_t bytes) {
  Json all = Json::array();
  for (int i = 0; i < 70; ++i) all.push_back({{"pattern", "e|q" + std::to_string(i)}});
  Json texts = Json::array();
  for (std::size_t i = 0; i < count; ++i) texts.push_back(english_prose(bytes, 1 + i));
  const Json items = {{"items", {{"$ref", "#/$defs/text"}}}};
  return {
      Json{{"$defs", {{"text", {{"type", "string"}, {"allOf", all}}}}}, {"allOf", {items, items}}},
      std::move(texts)};
}

// `count` short texts `item-N` that two `allOf` entries both check with one definition of 25
// small patterns: the second is told each text's verdict the first found.
inline SchemaCostCase short_texts_checked_twice(std::size_t count) {
  Json all = Json::array();
  for (int i = 0; i < 25; ++i) {
    all.push_back({{"pattern", "^[a-z]+-[0-9]{1," + std::to_string(6 + i) + "}$"}});
  }
  Json texts = Json::array();
  for (std::size_t i = 0; i < count; ++i) texts.push_back("item-" + std::to_string(i));
  const Json items = {{"items", {{"$ref", "#/$defs/text"}}}};
  return {
      Json{{"$defs", {{"text", {{"type", "string"}, {"allOf", all}}}}}, {"allOf", {items, items}}},
      std::move(texts)};
}

// The first `count` words of english_prose, one space between each two.
inline std::string english_words(std::size_t count, unsigned seed = 1) {
  std::string text;
  std::size_t words = 0;
  for (unsigned part = seed; words < count; ++part) {
    const std::string prose = english_prose(4'096, part);
    std::size_t at = 0;
    while (words < count && at < prose.size()) {
      std::size_t end = prose.find(' ', at);
      if (end == std::string::npos) end = prose.size();
      if (end > at) {
        if (words > 0) text.push_back(' ');
        text.append(prose, at, end - at);
        ++words;
      }
      at = end + 1;
    }
  }
  return text;
}

// `count` lines of prose of exactly `bytes` bytes each (filled out with "x"), joined by "\n".
inline std::string prose_lines_of(std::size_t count, std::size_t bytes) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text.push_back('\n');
    std::string line = english_prose(bytes, static_cast<unsigned>(i + 1));
    line.resize(bytes, 'x');
    text += line;
  }
  return text;
}

// `count` lines of prose of about `bytes` bytes each, joined by "\n".
inline std::string prose_lines(std::size_t count, std::size_t bytes) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text.push_back('\n');
    text += english_prose(bytes, static_cast<unsigned>(i + 1));
  }
  return text;
}

// `{"not":{"pattern":...}}` over one text: the text must hold no match.
inline SchemaCostCase text_without_pattern(std::string_view pattern, std::string text) {
  return {Json{{"not", {{"pattern", std::string(pattern)}}}}, Json(std::move(text))};
}

// "No e-mail address" over about `bytes` of prose, with one right single quotation mark (three
// bytes) in its middle when `curly`.
inline SchemaCostCase no_email_address(std::size_t bytes, bool curly) {
  std::string text = english_prose(bytes);
  if (curly) {
    const std::size_t space = text.find(' ', text.size() / 2);
    text.replace(space, 1, "\xE2\x80\x99");
  }
  return text_without_pattern("[\\w.+-]{1,64}@[\\w-]{1,63}\\.[\\w.]{2,63}", std::move(text));
}

// A member `t` of `bytes` random "a" and "b" that ends in the one match of `pattern` (an "a", 140
// random "a" and "b" and a "c"), under `{"properties":{"t":{"pattern":...}}}`, beside a member of
// `other_bytes` "x" that no keyword reads: as a text, or as a member's name when `as_name`.
inline SchemaCostCase unread_member_beside(std::string_view pattern, std::size_t bytes,
                                           std::size_t other_bytes, bool as_name) {
  const std::string match = "a" + random_ab(140, 2) + "c";
  Json object = Json::object();
  object["t"] = random_ab(bytes - match.size()) + match;
  if (as_name) {
    object[std::string(other_bytes, 'x')] = 0;
  } else {
    object["other"] = std::string(other_bytes, 'x');
  }
  return {Json{{"properties", {{"t", {{"pattern", std::string(pattern)}}}}}}, std::move(object)};
}

// About `bytes` of prose under an `allOf` of 100 patterns RE2 runs on its fast engine, none of
// which matches (a time of day, then a number prose lacks).
inline SchemaCostCase plain_patterns_over(std::size_t bytes) {
  Json all = Json::array();
  for (int i = 0; i < 100; ++i) {
    all.push_back({{"not", {{"pattern", "[0-9][0-9]:[0-9][0-9]" + std::to_string(i)}}}});
  }
  return {Json{{"allOf", all}}, Json(english_prose(bytes))};
}

// `count` times `name` under an anchored sequence ending in a counted class of letters, which RE2
// would compile into a copy of the class for each count.
inline SchemaCostCase names_under_sequence(std::string_view pattern, std::string_view name,
                                           std::size_t count) {
  Json items = Json::array();
  for (std::size_t i = 0; i < count; ++i) items.push_back(std::string(name));
  return {Json{{"items", {{"type", "string"}, {"pattern", std::string(pattern)}}}},
          std::move(items)};
}

// `count` documents `{"body":...}` of `lines` lines of prose of `width` bytes, under a
// body limited to `most_lines` lines of at most 80 characters.
inline SchemaCostCase line_limited_bodies(std::size_t count, std::size_t lines, std::size_t width,
                                          std::size_t most_lines) {
  Json documents = Json::array();
  for (std::size_t i = 0; i < count; ++i) {
    std::string body;
    for (std::size_t l = 0; l < lines; ++l) {
      if (l > 0) body.push_back('\n');
      std::string line = english_prose(width, static_cast<unsigned>(i * lines + l + 1));
      line.resize(width, 'x');
      body += line;
    }
    documents.push_back({{"body", std::move(body)}});
  }
  const std::string pattern = "^(?:[^\\n]{0,80}\\n?){1," + std::to_string(most_lines) + "}$";
  return {Json{{"items", {{"properties", {{"body", {{"type", "string"}, {"pattern", pattern}}}}}}}},
          std::move(documents)};
}

// `count` short texts `item-N`, none of which 100 patterns match, under a union of those
// patterns (or of 100 texts held by `const`, when `consts`) and a plain string type: each text
// fails every branch but the last.
inline SchemaCostCase texts_under_wide_union(std::size_t count, bool consts) {
  Json branches = Json::array();
  for (int i = 0; i < 100; ++i) {
    if (consts) {
      branches.push_back({{"const", "value-" + std::to_string(i)}});
    } else {
      branches.push_back({{"pattern", "^[a-z]+-[0-9]{1," + std::to_string(6 + i) + "}x$"}});
    }
  }
  branches.push_back({{"type", "string"}});
  Json texts = Json::array();
  for (std::size_t i = 0; i < count; ++i) texts.push_back("item-" + std::to_string(i));
  return {Json{{"items", {{"anyOf", std::move(branches)}}}}, std::move(texts)};
}

// `count` texts `item-N` under a union of 100 anchored patterns that each start with bytes the
// texts do not, and a plain string type: each pattern's branch fails at its first byte.
inline SchemaCostCase texts_under_union_of_other_starts(std::size_t count) {
  Json branches = Json::array();
  for (int i = 0; i < 100; ++i)
    branches.push_back({{"pattern", "^w" + std::to_string(i) + "[a-z]+$"}});
  branches.push_back({{"type", "string"}});
  Json texts = Json::array();
  for (std::size_t i = 0; i < count; ++i) texts.push_back("item-" + std::to_string(i));
  return {Json{{"items", {{"anyOf", std::move(branches)}}}}, std::move(texts)};
}

// `objects` objects of 32 members under an `allOf` of `times` copies of a `required` of all 32
// names, listed last first: each lookup walks the members before the one it finds.
inline SchemaCostCase objects_under_repeated_required(std::size_t objects, std::size_t times) {
  Json object = Json::object();
  Json names = Json::array();
  for (int i = 0; i < 32; ++i) {
    const std::string name = std::string(1, static_cast<char>('a' + i % 26)) + (i < 26 ? "" : "B");
    object[name] = 0;
    names.insert(names.begin(), name);
  }
  Json all = Json::array();
  for (std::size_t t = 0; t < times; ++t) all.push_back({{"required", names}});
  Json items = Json::array();
  for (std::size_t i = 0; i < objects; ++i) items.push_back(object);
  return {Json{{"items", {{"allOf", std::move(all)}}}}, std::move(items)};
}

// The same texts under a `not` of a union of the 100 patterns, none of which they match.
inline SchemaCostCase texts_outside_wide_union(std::size_t count) {
  SchemaCostCase check = texts_under_wide_union(count, false);
  Json& branches = check.schema["items"]["anyOf"];
  branches.erase(branches.size() - 1);
  check.schema = Json{{"items", {{"type", "string"}, {"not", {{"anyOf", branches}}}}}};
  return check;
}

// A text of `lines` lines of prose of 79 bytes under `^(?:[^\n]{0,80}\n?){1,N}$`, N
// twice the lines, as the member `text`, beside `short_texts` texts of 30 bytes no pattern reads.
inline SchemaCostCase line_limited_text_beside(std::size_t lines, std::size_t short_texts) {
  Json object = Json::object();
  object["text"] = prose_lines_of(lines, 79);
  Json others = Json::array();
  for (std::size_t i = 0; i < short_texts; ++i) {
    std::string text = "note " + std::to_string(i);
    text.resize(30, '.');
    others.push_back(std::move(text));
  }
  object["others"] = std::move(others);
  const std::string pattern = "^(?:[^\\n]{0,80}\\n?){1," + std::to_string(2 * lines) + "}$";
  return {Json{{"properties", {{"text", {{"type", "string"}, {"pattern", pattern}}}}}},
          std::move(object)};
}

// A text of about `bytes` bytes (two emoji, an "a", letters, a tab and two digits) under an
// `allOf` of 8 patterns of a letter class counted inside a group counted 31 times, each of which
// it matches: programs of hundreds of thousands of instructions.
inline SchemaCostCase text_under_large_programs(std::size_t bytes) {
  Json all = Json::array();
  for (int i = 0; i < 8; ++i) {
    all.push_back({{"pattern", "[\\u{1F600}-\\u{1F64F}]{2,}[ab](?:\\p{L}{0," + std::to_string(5) +
                                   "}){31}\\t\\P{L}{0," + std::to_string(2 + i) + "}$"}});
  }
  std::string text =
      "\xF0\x9F\x98\x80\xF0\x9F\x98\x81"
      "a";
  while (text.size() + 5 <= bytes) text += "\xCE\xA9";  // Ω
  text += "\t12";
  return {Json{{"allOf", std::move(all)}}, Json(std::move(text))};
}

// A text of `chars` characters: `seed`'s decimals, then the fill letter.
inline std::string padded_text(std::size_t seed, std::size_t chars, char fill) {
  std::string text = std::to_string(seed);
  text.resize(chars, fill);
  return text;
}

// `objects` objects of `members` members, names and texts of 100 characters, under an `anyOf` of
// `unions` branches, each requiring every member to be one of 100 labels (a union of 100
// `const`s): a wrong answer, since no text is a label. Each branch fails at its first member, and
// gathering why fails every member of every branch. With `referenced`, each branch is a `$ref` to
// its schema under `$defs`.
inline SchemaCostCase labels_under_unions(std::size_t objects, std::size_t members,
                                          std::size_t unions, bool referenced = false) {
  Json outer = Json::array();
  Json defs = Json::object();
  for (std::size_t u = 0; u < unions; ++u) {
    Json labels = Json::array();
    for (std::size_t l = 0; l < 100; ++l) labels.push_back({{"const", padded_text(l, 100, 'L')}});
    Json branch = {{"additionalProperties", {{"anyOf", std::move(labels)}}}};
    if (referenced) {
      const std::string name = "u" + std::to_string(u);
      defs[name] = std::move(branch);
      branch = {{"$ref", "#/$defs/" + name}};
    }
    outer.push_back(std::move(branch));
  }
  Json items = Json::array();
  for (std::size_t i = 0; i < objects; ++i) {
    Json object = Json::object();
    for (std::size_t m = 0; m < members; ++m) {
      object[padded_text(i * members + m, 100, 'n')] = padded_text(m, 100, 't');
    }
    items.push_back(std::move(object));
  }
  Json schema = {{"items", {{"anyOf", std::move(outer)}}}};
  if (referenced) schema["$defs"] = std::move(defs);
  return {std::move(schema), std::move(items)};
}

// The same of arrays: `arrays` arrays of `numbers` numbers under an `anyOf` of `unions` branches,
// each requiring every item to be one of 100 other numbers.
inline SchemaCostCase numbers_under_unions(std::size_t arrays, std::size_t numbers,
                                           std::size_t unions) {
  Json outer = Json::array();
  for (std::size_t u = 0; u < unions; ++u) {
    Json allowed = Json::array();
    for (int l = 0; l < 100; ++l) allowed.push_back({{"const", 1000 + l}});
    outer.push_back({{"items", {{"anyOf", std::move(allowed)}}}});
  }
  Json items = Json::array();
  for (std::size_t i = 0; i < arrays; ++i) {
    Json array = Json::array();
    for (std::size_t n = 0; n < numbers; ++n) array.push_back(n);
    items.push_back(std::move(array));
  }
  return {Json{{"items", {{"anyOf", std::move(outer)}}}}, std::move(items)};
}

// `texts` texts under a union of `branches` branches, each a pattern (`patterns`) or a `const`
// of a code the texts do not start with: a wrong answer, every branch failing every text, whose
// messages would quote each branch.
inline SchemaCostCase texts_under_wide_failing_union(std::size_t texts, std::size_t branches,
                                                     bool patterns) {
  Json union_of = Json::array();
  for (std::size_t b = 0; b < branches; ++b) {
    const std::string code = "c" + std::to_string(b);
    union_of.push_back(patterns ? Json{{"pattern", "^" + code + "[a-z]{1,20}$"}}
                                : Json{{"const", code}});
  }
  Json items = Json::array();
  for (std::size_t t = 0; t < texts; ++t) items.push_back("t" + std::to_string(t) + "zzzzzzzzzz");
  return {Json{{"items", {{patterns ? "oneOf" : "anyOf", std::move(union_of)}}}}, std::move(items)};
}

// `texts` texts under an `enum` of `allowed` texts: codes of `width` characters (letters for two,
// digits for more), each text equal to the last code.
inline SchemaCostCase texts_under_enum(std::size_t texts, std::size_t allowed, std::size_t width) {
  auto code = [&](std::size_t i) {
    if (width == 2)
      return std::string{static_cast<char>('a' + i / 26 % 26), static_cast<char>('a' + i % 26)};
    std::string digits = std::to_string(i);
    return std::string(width > digits.size() ? width - digits.size() : 0, '0') + digits;
  };
  Json codes = Json::array();
  for (std::size_t i = 0; i < allowed; ++i) codes.push_back(code(i));
  Json items = Json(std::vector<std::string>(texts, code(allowed - 1)));
  return {Json{{"items", {{"enum", std::move(codes)}}}}, std::move(items)};
}

// An object of `members` members, `n0` to `nK`, numbered from `first`.
inline Json numbered_object(std::size_t members, std::size_t first) {
  Json object = Json::object();
  // Appended to the storage directly: the names differ, and the object's own insert would search
  // every earlier one.
  auto& storage = static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
  for (std::size_t m = 0; m < members; ++m)
    storage.emplace_back("n" + std::to_string(m), first + m);
  return object;
}

// The members of numbered_object(members, 0) in an order of their own, the same for the same
// `seed`; with `nested`, each member's number is held in an object of its own, `{"v": m}`.
inline Json shuffled_object(std::size_t members, unsigned seed, bool nested = false) {
  std::vector<std::size_t> order(members);
  for (std::size_t m = 0; m < members; ++m) order[m] = m;
  std::shuffle(order.begin(), order.end(), std::mt19937(seed));
  Json object = Json::object();
  // Appended to the storage directly: the names differ, and the object's own insert would search
  // every earlier one.
  auto& storage = static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
  for (const std::size_t m : order) {
    storage.emplace_back("n" + std::to_string(m), nested ? Json{{"v", m}} : Json(m));
  }
  return object;
}

// numbered_object(members, 0) under an `allOf` of `schemas` schemas, each giving one of its
// names (every other one, from the first) a schema of its own, integer: each applies to a member
// it names, and to no other; with `unevaluated`, every member is to be an integer besides.
inline SchemaCostCase object_under_property_schemas(std::size_t members, std::size_t schemas,
                                                    bool unevaluated) {
  Json all_of = Json::array();
  for (std::size_t s = 0; s < schemas; ++s) {
    all_of.push_back({{"properties", {{"n" + std::to_string(2 * s), {{"type", "integer"}}}}}});
  }
  Json schema = {{"allOf", std::move(all_of)}};
  if (unevaluated) schema["unevaluatedProperties"] = {{"type", "integer"}};
  return {std::move(schema), numbered_object(members, 0)};
}

// `objects` objects of 40 members under a `not` of an `enum` of `allowed` such objects, none
// equal to one of them.
inline SchemaCostCase objects_outside_enum(std::size_t objects, std::size_t allowed) {
  Json values = Json::array();
  for (std::size_t i = 0; i < allowed; ++i) values.push_back(numbered_object(40, 1'000'000 + i));
  Json items = Json::array();
  for (std::size_t i = 0; i < objects; ++i) items.push_back(numbered_object(40, i));
  return {Json{{"items", {{"not", {{"enum", std::move(values)}}}}}}, std::move(items)};
}

// `objects` objects of 40 members under an `anyOf` of 100 `const`s of other such objects and an
// object type, which each holds.
inline SchemaCostCase objects_under_const_union(std::size_t objects) {
  Json branches = Json::array();
  for (std::size_t i = 0; i < 100; ++i) {
    branches.push_back({{"const", numbered_object(40, 1'000'000 + i)}});
  }
  branches.push_back({{"type", "object"}});
  Json items = Json::array();
  for (std::size_t i = 0; i < objects; ++i) items.push_back(numbered_object(40, i));
  return {Json{{"items", {{"anyOf", std::move(branches)}}}}, std::move(items)};
}

// A text of about `bytes` bytes of lower-case prose (with one curly quote in its middle, when
// `curly`) under a `not` of a pattern of two capitalised words: a full name.
inline SchemaCostCase no_full_names(std::size_t bytes, bool curly) {
  std::string text = english_prose(bytes);
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (curly) text.replace(text.size() / 2, 3, "\xE2\x80\x99");
  return {Json{{"not", {{"pattern", "\\p{Lu}\\p{Ll}{1,20} \\p{Lu}\\p{Ll}{1,20}"}}}},
          Json(std::move(text))};
}

// The same over prose whose sentences open with a capital letter, no two capitalised words in a
// row, and (when `named`) a full name in its middle.
inline SchemaCostCase prose_without_full_names(std::size_t bytes, bool named) {
  SchemaCostCase check = no_full_names(bytes, false);
  std::string text = check.answer.get<std::string>();
  for (std::size_t at = 0; at < text.size(); at = text.find(". ", at) + 2) {
    text[at] = static_cast<char>(text[at] - 'a' + 'A');
    if (text.find(". ", at) == std::string::npos) break;
  }
  if (named) text.replace(text.size() / 2, 0, " Ana Lima ");
  check.answer = Json(std::move(text));
  return check;
}

// `count` distinct numbers under `uniqueItems`.
inline SchemaCostCase unique_numbers(std::size_t count) {
  Json items = Json::array();
  for (std::size_t i = 0; i < count; ++i) items.push_back(1'000'000 + i);
  return {Json{{"uniqueItems", true}}, std::move(items)};
}

// `texts` texts of `prefix_bytes` and 16 more under a union of 100 anchored patterns, each of
// which starts with the same literal of `prefix_bytes` and goes on otherwise than the texts, and
// a string type: each glance compares the whole literal.
inline SchemaCostCase texts_under_long_prefixes(std::size_t texts, std::size_t prefix_bytes) {
  const std::string prefix(prefix_bytes, 'p');
  Json branches = Json::array();
  for (int i = 0; i < 100; ++i) {
    branches.push_back({{"pattern", "^" + prefix + "q" + std::to_string(i) + "$"}});
  }
  branches.push_back({{"type", "string"}});
  Json items = Json(std::vector<std::string>(texts, prefix + std::string(16, 'r')));
  return {Json{{"items", {{"anyOf", std::move(branches)}}}}, std::move(items)};
}

}  // namespace base::testing
