// Session names and the slugs the stores name their files with: a session name is its own slug.
#include "driver/domain/names/session_name.hpp"

#include "base/crypto/sha256.hpp"
#include "base/json/json.hpp"
#include "base/record/record_messages.hpp"
#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"

namespace bridlewick {
namespace {

// 64 bits of the folded name's digest: names told apart by it never meet by chance.
constexpr std::size_t kSlugDigestDigits = 16;

bool is_ascii_alnum(char32_t c) {
  return c < 0x80 && base::is_ascii_alnum(static_cast<char>(c));
}

// Walks the text by characters (not bytes, so a multi-byte letter is one separator) and joins
// the kept characters with one "-" per run of separators between them.
template <typename Keep>
std::string join_kept(std::string_view text, Keep keep) {
  std::string out;
  out.reserve(text.size());
  bool previous_was_separator = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const base::Utf8Step step = base::decode_utf8_at(text, pos);
    if (keep(step.code_point)) {
      if (previous_was_separator && !out.empty()) out.push_back('-');
      out.append(text.substr(pos, step.length));
      previous_was_separator = false;
    } else {
      previous_was_separator = true;
    }
    pos += step.length;
  }
  return out;
}

}  // namespace

std::string ascii_slug(std::string_view name) {
  std::string out = join_kept(name, is_ascii_alnum);
  if (out.empty()) out = "session";
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string slugify(std::string_view name) {
  std::string out = ascii_slug(name);
  // A file name that is not ASCII would not be portable, so characters beyond it leave the slug;
  // but two names that differ in one of them must never share a record, so the name, folded as
  // the ASCII part is (case, runs of ASCII punctuation), marks the slug with its digest.
  bool beyond_ascii = false;
  std::string folded = join_kept(name, [&](char32_t c) {
    if (c < 0x80) return is_ascii_alnum(c);
    beyond_ascii = true;
    return true;
  });
  if (!beyond_ascii) return out;
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out + "-" + base::sha256_hex(folded).substr(0, kSlugDigestDigits);
}

std::string project_slug(std::string_view path_text) {
  std::string out =
      join_kept(path_text, [](char32_t c) { return is_ascii_alnum(c) || c == U'_' || c == U'.'; });
  if (out.empty()) return "project";
  return out;
}

std::optional<SessionName> validate_session_name(std::string_view text) {
  if (text.empty() || slugify(text) != text) return std::nullopt;
  return SessionName(std::string(text));
}

std::expected<std::optional<SessionName>, std::string> deserialize_session_name(
    const base::Json& value) {
  if (value.is_null()) return std::optional<SessionName>{};
  if (!value.is_string()) return std::unexpected(base::invalid_type_message(value, "a string"));
  auto name = validate_session_name(value.get_ref<const std::string&>());
  if (!name) return std::unexpected(std::string(kSessionNameError));
  return std::optional<SessionName>(std::move(*name));
}

}  // namespace bridlewick
