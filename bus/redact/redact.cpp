// Redaction: known secret values and secret-shaped tokens replaced in texts and in every string
// of a JSON value.
#include "bus/redact/redact.hpp"

#include <array>

#include "base/json/json.hpp"
#include "bus/bounds/white_space.hpp"

namespace quillmere {
namespace {

struct TokenForm {
  std::string_view prefix;
  std::size_t min_core_bytes;
};

// GitHub classic tokens (personal access, OAuth, user-to-server, server-to-server, refresh),
// GitHub fine-grained personal access tokens, and AWS long-term access key ids.
constexpr std::array<TokenForm, 7> kTokenForms{{
    {"ghp_", 12},
    {"gho_", 12},
    {"ghu_", 12},
    {"ghs_", 12},
    {"ghr_", 12},
    {"github_pat_", 19},
    {"AKIA", 12},
}};

bool is_trailing_punctuation(char c) {
  return c == '"' || c == '\'' || c == ')' || c == ',' || c == ';';
}

bool is_token_core(std::string_view core) {
  for (const auto& form : kTokenForms) {
    if (core.size() >= form.min_core_bytes && core.starts_with(form.prefix)) return true;
  }
  return false;
}

// Every token form begins with "gh", "github_pat_" or "AKIA": a text holding none of them has no
// token word, which spares most texts the word-by-word pass.
bool may_hold_token(std::string_view text) {
  return text.find("gh") != std::string_view::npos ||
         text.find("github_pat_") != std::string_view::npos ||
         text.find("AKIA") != std::string_view::npos;
}

void replace_secrets(const SecretValues& secrets, std::string& text) {
  std::string next;
  for (const auto& secret : secrets.values()) {
    std::size_t found = text.find(secret);
    if (found == std::string::npos) continue;
    next.clear();
    std::size_t from = 0;
    while (found != std::string::npos) {
      next.append(text, from, found - from);
      next.append(kRedacted);
      from = found + secret.size();
      found = text.find(secret, from);
    }
    next.append(text, from);
    text.swap(next);
  }
}

// Appends the redaction of one word and the white space that follows it to `out`.
void append_token_word(std::string_view word, std::string_view trailing, std::string& out) {
  std::size_t core_end = word.size();
  while (core_end > 0 && is_trailing_punctuation(word[core_end - 1])) --core_end;
  if (core_end == 0 || !is_token_core(word.substr(0, core_end))) {
    out.append(word);
    out.append(trailing);
    return;
  }
  out.append(kRedacted);
  out.append(word.substr(core_end));
  out.append(trailing);
}

void replace_token_words(std::string& text) {
  if (!may_hold_token(text)) return;
  std::string out;
  out.reserve(text.size());
  const std::string_view view = text;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < view.size()) {
    if (const std::size_t ws = white_space_length(view, pos); ws > 0) {
      append_token_word(view.substr(start, pos - start), view.substr(pos, ws), out);
      pos += ws;
      start = pos;
    } else {
      ++pos;
    }
  }
  if (start < view.size()) append_token_word(view.substr(start), {}, out);
  text.swap(out);
}

void redact_string(const SecretValues& secrets, std::string& text) {
  if (secrets.occurs_in(text)) replace_secrets(secrets, text);
  replace_token_words(text);
}

void redact_in_place(const SecretValues& secrets, base::Json& value) {
  if (value.is_string()) {
    redact_string(secrets, value.get_ref<std::string&>());
  } else if (value.is_array() || value.is_object()) {
    for (auto& element : value) redact_in_place(secrets, element);
  }
}

}  // namespace

std::string redact_token_word(std::string_view piece) {
  // The piece ends in at most one white-space character, of one to three bytes.
  std::size_t word_end = piece.size();
  for (std::size_t len = 1; len <= 3 && len <= piece.size(); ++len) {
    if (white_space_length(piece, piece.size() - len) == len) {
      word_end = piece.size() - len;
      break;
    }
  }
  std::string out;
  append_token_word(piece.substr(0, word_end), piece.substr(word_end), out);
  return out;
}

std::string redact_text(const SecretValues& secrets, std::string_view text) {
  std::string out(text);
  redact_string(secrets, out);
  return out;
}

base::Json redact_value(const SecretValues& secrets, base::Json value) {
  redact_in_place(secrets, value);
  return value;
}

}  // namespace quillmere
