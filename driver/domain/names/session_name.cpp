// Session names and the slugs the stores name their files with: a session name is its own slug.
#include "driver/domain/names/session_name.hpp"

#include <algorithm>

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

namespace {

// The name folded as its slug folds the ASCII part (case, runs of ASCII punctuation) with the
// characters beyond ASCII kept; none for a name of ASCII alone, whose slug needs no digest.
std::optional<std::string> folded_beyond_ascii(std::string_view name) {
  bool beyond_ascii = false;
  std::string folded = join_kept(name, [&](char32_t c) {
    if (c < 0x80) return is_ascii_alnum(c);
    beyond_ascii = true;
    return true;
  });
  if (!beyond_ascii) return std::nullopt;
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

}  // namespace

std::expected<std::string, std::string> slugify(std::string_view name) {
  std::string out = ascii_slug(name);
  // A file name that is not ASCII would not be portable, so characters beyond it leave the slug;
  // but two names that differ in one of them must never share a record, so the folded name marks
  // the slug with its digest.
  const auto folded = folded_beyond_ascii(name);
  if (!folded) return out;
  const auto digest = base::try_sha256_hex(*folded);
  if (!digest) return std::unexpected(digest.error());
  return out + "-" + digest->substr(0, kSlugDigestDigits);
}

std::size_t slug_size(std::string_view name) {
  const std::size_t ascii = ascii_slug(name).size();
  return folded_beyond_ascii(name) ? ascii + 1 + kSlugDigestDigits : ascii;
}

std::string project_slug(std::string_view path_text) {
  std::string out =
      join_kept(path_text, [](char32_t c) { return is_ascii_alnum(c) || c == U'_' || c == U'.'; });
  if (out.empty()) return "project";
  return out;
}

std::optional<SessionName> validate_session_name(std::string_view text) {
  // A slug is ASCII, so a name beyond it is never its own slug, and one of ASCII alone needs no
  // digest to be told: validation stays pure, whatever libcrypto does.
  const bool ascii = std::ranges::all_of(text, [](char c) { return (c & 0x80) == 0; });
  if (text.empty() || !ascii || ascii_slug(text) != text) return std::nullopt;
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
