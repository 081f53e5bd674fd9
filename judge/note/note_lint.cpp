// Screening of note criteria: the fixed word lists and the checks in the order they are tried.
// Words and word boundaries follow Unicode letters and digits.

#include "judge/note/note_lint.hpp"

#include <array>
#include <optional>
#include <vector>

#include "base/text/ascii.hpp"
#include "base/text/unicode_words.hpp"
#include "base/text/utf8.hpp"

namespace vantorel {
namespace {

// Searched as plain substrings of the lowered text, not as whole words, so "deploy" also catches
// "deployment" and "redeployed".
constexpr std::array<std::string_view, 7> kDispatchPhrases = {
    "branch publishes", "is published",  "pr is merged", "pull request is merged",
    "lands on master",  "lands on main", "deploy"};

using Pattern = std::vector<std::string_view>;

// Openings that refer elsewhere only when a word of `kPointerEndings` follows directly. List order
// decides which is quoted, not position in the text: "as given, of the shape described" is
// reported as "of the shape described".
const std::array<Pattern, 6>& pointer_patterns() {
  static const std::array<Pattern, 6> kPatterns = {Pattern{"of", "the", "shape"},
                                                   Pattern{"as"},
                                                   Pattern{"exactly", "as"},
                                                   Pattern{"in", "the", "form"},
                                                   Pattern{"matching", "the", "wording"},
                                                   Pattern{"per", "the"}};
  return kPatterns;
}

constexpr std::array<std::string_view, 7> kPointerEndings = {
    "stated", "described", "specified", "set", "given", "above", "below"};

const std::array<Pattern, 4>& exact_wording_patterns() {
  static const std::array<Pattern, 4> kPatterns = {
      Pattern{"word", "for", "word"}, Pattern{"the", "exact", "phrase"},
      Pattern{"the", "exact", "wording"}, Pattern{"the", "exact", "words"}};
  return kPatterns;
}

// Looked up in the text as written, without lowering, and only inside back-quoted stretches.
constexpr std::array<std::string_view, 6> kShellWords = {"npm",   "pnpm",   "nx",
                                                         "cargo", "pytest", "git"};

constexpr std::string_view kBlankWarning =
    "it is blank, which is a bar nobody can clear. State the property the finished work must have.";

// The underscore counts here but not in `words_of`: it prevents a version or command from starting
// right after it, yet it separates the words of a phrase.
bool is_word_char(char32_t c) {
  return c == U'_' || base::is_unicode_alphanumeric(c);
}

// Any code point that is not a letter or digit ends a word, as does a malformed byte. "as-given"
// and "as, given" therefore both become "as" and "given", and punctuation cannot hide a phrase.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  for (std::size_t pos = 0; pos < text.size();) {
    base::Utf8Step step = base::decode_utf8_at(text, pos);
    if (step.valid && base::is_unicode_alphanumeric(step.code_point)) {
      current.append(text.substr(pos, step.length));
    } else if (!current.empty()) {
      words.push_back(std::move(current));
      // A moved-from string has an unspecified value; clearing it makes it empty for the next
      // word.
      current.clear();
    }
    pos += step.length;
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

bool matches_at(const std::vector<std::string>& words, std::size_t at, const Pattern& pattern) {
  // Keeps the loop inside the list, so callers may try any starting position, including the last
  // ones.
  if (at + pattern.size() > words.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (words[at + i] != pattern[i]) return false;
  }
  return true;
}

std::string join(const Pattern& pattern) {
  std::string out;
  for (std::string_view word : pattern) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// Whether the character before `pos` is not a word character (or there is none).
bool starts_word_boundary(std::string_view text, std::size_t pos) {
  if (pos == 0) return true;
  // Decodes the whole character before `pos`, so a letter of several bytes also prevents a
  // boundary. Malformed bytes do not.
  const base::Utf8Step step = base::decode_utf8_before(text, pos);
  return !(step.valid && is_word_char(step.code_point));
}

// Returns `pos` unchanged when no digit is there, which is how callers recognise a missing number.
std::size_t skip_digits(std::string_view text, std::size_t pos) {
  while (pos < text.size() && base::is_ascii_digit(text[pos])) ++pos;
  return pos;
}

// Digits "." digits from `pos`; the position after them, or nothing.
std::optional<std::size_t> dotted_pair(std::string_view text, std::size_t pos) {
  // Both sides need a digit. In "1.20.3" from 0 the result is 4, the second dot, where the caller
  // goes on to look for a third number; "1." gives nothing.
  std::size_t end = skip_digits(text, pos);
  if (end == pos || end >= text.size() || text[end] != '.') return std::nullopt;
  std::size_t after = skip_digits(text, end + 1);
  if (after == end + 1) return std::nullopt;
  return after;
}

std::optional<std::string_view> semantic_version_at(std::string_view text, std::size_t pos) {
  std::size_t at = pos;
  if (at < text.size() && text[at] == 'v') ++at;
  auto pair = dotted_pair(text, at);
  if (!pair || *pair >= text.size() || text[*pair] != '.') return std::nullopt;
  std::size_t end = skip_digits(text, *pair + 1);
  if (end == *pair + 1) return std::nullopt;
  if (end < text.size() && (text[end] == '-' || text[end] == '+' || text[end] == '.')) {
    ++end;
    while (end < text.size()) {
      char c = text[end];
      bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!letter && !base::is_ascii_digit(c) && c != '-' && c != '.') break;
      ++end;
    }
  }
  return text.substr(pos, end - pos);
}

// Two numbers count only after a "v", so "v1.2" is caught and a bare "1.2" is not. `pos` must lie
// inside the text, since it is read unchecked.
std::optional<std::string_view> short_version_at(std::string_view text, std::size_t pos) {
  if (text[pos] != 'v') return std::nullopt;
  auto pair = dotted_pair(text, pos + 1);
  if (!pair || (*pair < text.size() && text[*pair] == '.')) return std::nullopt;
  return text.substr(pos, *pair - pos);
}

// One operator character, an optional "=", white space, then a dotted pair. ">= 1.20" matches,
// while "> 5" does not because it has no dot. As above, `pos` must lie inside the text.
std::optional<std::string_view> constraint_at(std::string_view text, std::size_t pos) {
  static constexpr std::string_view kOperators = "!<=>^~";
  if (kOperators.find(text[pos]) == std::string_view::npos) return std::nullopt;
  std::size_t at = pos + 1;
  if (at < text.size() && text[at] == '=') ++at;
  while (at < text.size()) {
    base::Utf8Step step = base::decode_utf8_at(text, at);
    if (!step.valid || !base::is_unicode_white_space(step.code_point)) break;
    at += step.length;
  }
  auto pair = dotted_pair(text, at);
  if (!pair) return std::nullopt;
  return base::trim_white_space(text.substr(pos, *pair - pos));
}

// The earliest position wins, and at one position the fullest form is tried first. ">=1.2.3" is
// quoted as ">=1.2", because the operator comes before the digits and a constraint reads only a
// pair.
std::optional<std::string_view> find_version_literal(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    // Without this test "rev1.2.3" would match from its "v". A constraint needs no boundary, since
    // it begins with an operator and not with a letter or digit.
    const bool boundary = starts_word_boundary(text, pos);
    if (boundary) {
      if (auto found = semantic_version_at(text, pos)) return found;
      if (auto found = short_version_at(text, pos)) return found;
    }
    if (auto found = constraint_at(text, pos)) return found;
  }
  return std::nullopt;
}

bool white_space_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return false;
  base::Utf8Step step = base::decode_utf8_at(text, pos);
  return step.valid && base::is_unicode_white_space(step.code_point);
}

// White space must follow, so `git status` is a command while `git` alone is just a name. The
// boundary before it keeps "digit count" from matching on "git".
bool command_word_in(std::string_view stretch, std::string_view word) {
  for (std::size_t pos = stretch.find(word); pos != std::string_view::npos;
       pos = stretch.find(word, pos + 1)) {
    if ((pos == 0 || starts_word_boundary(stretch, pos)) &&
        white_space_at(stretch, pos + word.size())) {
      return true;
    }
  }
  return false;
}

// The first word of the list found as a command in the back-quoted stretches of the text.
template <std::size_t N>
std::optional<std::string_view> find_command_word(std::string_view text,
                                                  const std::array<std::string_view, N>& list) {
  // Text without a back quote has no stretch to search, so commands mentioned in plain prose are
  // not found. A quote that is never closed opens a stretch up to the end of the text.
  for (std::size_t quote = text.find('`'); quote != std::string_view::npos;) {
    std::size_t next = text.find('`', quote + 1);
    std::string_view stretch = text.substr(
        quote + 1, next == std::string_view::npos ? std::string_view::npos : next - quote - 1);
    // The earliest stretch with a hit wins; within one stretch the order of the list decides, not
    // the order in the text.
    for (std::string_view word : list) {
      if (command_word_in(stretch, word)) return word;
    }
    quote = next;
  }
  return std::nullopt;
}

// Callers pass the text as it came in, so a refusal carries the untrimmed original, while an
// accepted note carries the trimmed one.
NoteLint refuse(std::string_view text, std::string warning) {
  return NoteLint{NoteLint::Refused{std::string(text), std::move(warning)}};
}

std::string quoted_warning(std::string_view before, std::string_view quote,
                           std::string_view after) {
  std::string out(before);
  out += quote;
  out += after;
  return out;
}

std::string defers_warning(std::string_view quote) {
  return quoted_warning("it defers its content to prose elsewhere ('", quote,
                        "'). A criterion the judge has to reconstruct is one it reconstructs as a "
                        "wording demand. State the property here, in full.");
}

std::optional<std::string> pointer_quote(const std::vector<std::string>& words) {
  for (const Pattern& pattern : pointer_patterns()) {
    // The strict bound leaves room for one more word after the pattern, the ending read below.
    for (std::size_t at = 0; at + pattern.size() < words.size(); ++at) {
      if (!matches_at(words, at, pattern)) continue;
      const std::string& ending = words[at + pattern.size()];
      bool is_ending = false;
      for (std::string_view candidate : kPointerEndings) is_ending |= candidate == ending;
      if (!is_ending) continue;
      std::string quote = join(pattern) + " " + ending;
      // "set" refers elsewhere only as "set out": "as set out" is quoted in full, and "as set by
      // the user" is passed over and the search goes on.
      if (ending == "set") {
        std::size_t out_at = at + pattern.size() + 1;
        if (out_at >= words.size() || words[out_at] != "out") continue;
        quote += " out";
      }
      return quote;
    }
  }
  return std::nullopt;
}

std::optional<std::string> exact_wording_quote(const std::vector<std::string>& words) {
  // Comes before the length check because this single word is enough, even in a text of one or two
  // words.
  for (const std::string& word : words) {
    if (word == "verbatim") return word;
  }
  // All the patterns have three words, so a shorter text cannot match; a shorter pattern would
  // need this bound lowered.
  if (words.size() < 3) return std::nullopt;
  for (const Pattern& pattern : exact_wording_patterns()) {
    for (std::size_t at = 0; at < words.size(); ++at) {
      if (matches_at(words, at, pattern)) return join(pattern);
    }
  }
  return std::nullopt;
}

}  // namespace

// The checks run in a fixed order and the first hit gives the only warning, so moving one changes
// which warning a text with several problems gets.
NoteLint lint_note(std::string_view text) {
  const std::string_view trimmed = base::trim_white_space(text);
  if (trimmed.empty()) return refuse(text, std::string(kBlankWarning));
  // Phrases are compared in lower case. The version and command checks below read `trimmed`
  // instead, so what they quote keeps the writer's spelling.
  const std::string lowered = base::lower_case_for_matching(trimmed);
  const std::vector<std::string> words = words_of(lowered);

  for (std::string_view phrase : kDispatchPhrases) {
    if (lowered.find(phrase) == std::string::npos) continue;
    return refuse(text, quoted_warning("it names '", phrase,
                                       "' — that is work the dispatch cannot do, so finished work "
                                       "fails against it. State the worker-side precondition "
                                       "instead."));
  }
  if (words.size() >= 3) {
    // Kept apart from the pointer patterns because it needs no opening word before it. "matching
    // the wording above" is thus already caught here, and quoted as "the wording above".
    const Pattern wording_above = {"the", "wording", "above"};
    for (std::size_t at = 0; at < words.size(); ++at) {
      if (matches_at(words, at, wording_above)) {
        return refuse(text, defers_warning(join(wording_above)));
      }
    }
  }
  // Tried before the exact-wording check, so "verbatim as described" is refused for deferring its
  // content, not for demanding a string.
  if (auto quote = pointer_quote(words)) return refuse(text, defers_warning(*quote));
  if (auto quote = exact_wording_quote(words)) {
    return refuse(text, quoted_warning("it demands a particular string ('", *quote,
                                       "') rather than a particular property. The property can "
                                       "be met and the wording failed."));
  }
  if (auto literal = find_version_literal(trimmed)) {
    return refuse(text, quoted_warning("it names a version literal ('", *literal,
                                       "'). A release published between this note being written "
                                       "and the work being judged makes finished work fail "
                                       "against it. State the property that version stands in "
                                       "for."));
  }
  // A list of one, so the same search can serve it while the warning names the tool. Being first,
  // it is what "`just build && git push`" is refused for.
  static constexpr std::array<std::string_view, 1> kTaskRunner = {"just"};
  if (auto word = find_command_word(trimmed, kTaskRunner)) {
    return refuse(text, quoted_warning("it names a `just` invocation ('", std::string(*word) + " ",
                                       "'). Criteria state properties; a judge fails the spelling "
                                       "of a command."));
  }
  // Applies anywhere in the text, back-quoted or not. It precedes the shell words, so "`npm ci &&
  // npm test`" is reported as a chained command.
  if (trimmed.find("&&") != std::string_view::npos) {
    return refuse(text,
                  "it names a chained shell command ('&&'). Criteria state properties; a judge "
                  "fails the spelling of a command.");
  }
  if (auto word = find_command_word(trimmed, kShellWords)) {
    // The temporary string made for the trailing space lives until the full expression ends, by
    // which time `quoted_warning` has copied it.
    return refuse(text, quoted_warning("it names a shell invocation ('", std::string(*word) + " ",
                                       "'). Criteria state properties; a judge fails the spelling "
                                       "of a command."));
  }
  return NoteLint{NoteLint::Accepted{std::string(trimmed)}};
}

}  // namespace vantorel
