// Document kinds: the rules that make "<namespace>.<name>@<version>" a kind, checked in a fixed
// order so that each text gets the one reason an offerer can act on.
#include "bus/spool/document_kind.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>

namespace quillmere {

namespace {

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool is_word(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!is_word_char(c)) return false;
  }
  return true;
}

// A part is empty when its end meets its start. For "a..b" the second part starts and ends at 2;
// for "a." the last starts at 2, the text's size. An empty name counts too.
bool has_empty_dot_part(std::string_view name) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = name.find('.', start);
    const std::size_t end = dot == std::string_view::npos ? name.size() : dot;
    if (end == start) return true;
    if (dot == std::string_view::npos) return false;
    start = dot + 1;
  }
}

// An unsigned decimal that fits 32 bits, with an optional leading "+", and not 0.
bool parse_version(std::string_view text, std::uint32_t& out) {
  // `from_chars` takes no plus sign, so one is dropped here: "+7" reads as 7, a lone "+" fails as
  // empty, and "++7" fails at the digit check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // 4294967296 fails through `ec` as out of range. Leading zeros pass, so "007" is 7 and is
  // written back as "7".
  return ec == std::errc() && end == text.data() + text.size() && out != 0;
}

}  // namespace

std::string document_kind_text(const DocumentKind& kind) {
  return fmt::format("{}.{}@{}", kind.namespace_, kind.name, kind.version);
}

std::expected<DocumentKind, std::string> parse_document_kind(std::string_view text) {
  // Splits at the last `@`. An earlier one stays in the head and fails the character checks, as in
  // "a.b@1@2", whose name is "b@1".
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos) return std::unexpected("it names no version");
  const std::string_view head = text.substr(0, at);
  const std::string_view version_text = text.substr(at + 1);

  // The first full stop ends the namespace, so "agent.note.draft@1" has namespace "agent" and name
  // "note.draft".
  const std::size_t dot = head.find('.');
  if (dot == std::string_view::npos) return std::unexpected("it names no namespace");
  const std::string_view ns = head.substr(0, dot);
  const std::string_view name = head.substr(dot + 1);
  if (ns.empty()) return std::unexpected("its namespace is empty");
  if (!is_word(ns)) return std::unexpected("its namespace is not letters, digits, `-` and `_`");

  if (name.empty()) return std::unexpected("its name is empty");
  // Comes before the character check, so "a.b..c!@1" is told of its empty part, not of the `!`.
  if (has_empty_dot_part(name)) {
    return std::unexpected("one of its name's dot-joined parts is empty");
  }
  for (const char c : name) {
    if (c != '.' && !is_word_char(c)) {
      return std::unexpected("its name is not letters, digits, `-` and `_`");
    }
  }

  // The 0 only holds the place until `parse_version` succeeds, and no kind with it is returned.
  DocumentKind kind{std::string(ns), std::string(name), 0};
  if (!parse_version(version_text, kind.version)) {
    return std::unexpected("its version is not a positive integer");
  }
  return kind;
}

}  // namespace quillmere
