// Redaction: known secret values and secret-shaped tokens replaced in texts and in every string
// of a JSON value.
#include "bus/redact/redact.hpp"

#include <algorithm>
#include <array>

#include "base/json/json.hpp"
#include "base/json/json_writer.hpp"
#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"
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

// Whether redacting `text` could change it: a secret or the head of a token occurs in it.
bool may_need_redaction(const SecretValues& secrets, std::string_view text) {
  return secrets.occurs_in(text) || may_hold_token(text);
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

// The four hex digits at `pos` as a number, or -1.
long hex4(std::string_view text, std::size_t pos) {
  if (pos + 4 > text.size()) return -1;
  long value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const int digit = base::hex_digit_value(text[pos + i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// The text of a JSON string literal's body (between its quotes); none when an escape is broken.
std::optional<std::string> decode_json_string_body(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\') {
      // The run up to the next escape is copied whole.
      const std::size_t run_end = std::min(body.find('\\', i), body.size());
      out.append(body.substr(i, run_end - i));
      i = run_end - 1;
      continue;
    }
    if (++i >= body.size()) return std::nullopt;
    switch (body[i]) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        long unit = hex4(body, i + 1);
        if (unit < 0) return std::nullopt;
        i += 4;
        char32_t cp = static_cast<char32_t>(unit);
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 6 < body.size() &&
            body.substr(i + 1, 2) == "\\u") {
          const long low = hex4(body, i + 3);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                 (static_cast<char32_t>(low) - 0xDC00);
            i += 6;
          }
        }
        base::append_utf8(out, cp);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

}  // namespace

std::string redact_json_text(const SecretValues& secrets, std::string_view json) {
  std::string out;
  redact_json_text_into(secrets, json, out);
  return out;
}

void redact_json_text_into(const SecretValues& secrets, std::string_view json, std::string& out) {
  out.clear();
  out.reserve(json.size());
  std::size_t copied = 0;
  std::size_t pos = 0;
  while ((pos = json.find('"', pos)) != std::string_view::npos) {
    // The closing quote is the first one not escaped by an odd run of backslashes.
    std::size_t end = pos + 1;
    bool escaped = false;
    for (; end < json.size(); ++end) {
      if (escaped) {
        escaped = false;
      } else if (json[end] == '\\') {
        escaped = true;
      } else if (json[end] == '"') {
        break;
      }
    }
    if (end >= json.size()) break;  // an unterminated string is left as it is
    std::size_t after = end + 1;
    while (after < json.size() && (json[after] == ' ' || json[after] == '\t' ||
                                   json[after] == '\n' || json[after] == '\r')) {
      ++after;
    }
    const bool is_key = after < json.size() && json[after] == ':';
    if (!is_key) {
      const std::string_view body = json.substr(pos + 1, end - pos - 1);
      const bool escaped_body = body.find('\\') != std::string_view::npos;
      std::optional<std::string> decoded;
      if (escaped_body) decoded = decode_json_string_body(body);
      const bool readable = !escaped_body || decoded.has_value();
      // Most strings hold neither a secret nor a token's head: they are passed over uncopied.
      if (readable && may_need_redaction(secrets, decoded ? std::string_view(*decoded) : body)) {
        const std::string text = decoded ? std::move(*decoded) : std::string(body);
        std::string redacted = text;
        redact_string(secrets, redacted);
        if (redacted != text) {
          out.append(json.substr(copied, pos - copied));
          base::append_json_string(out, redacted);
          copied = end + 1;
        }
      }
    }
    pos = end + 1;
  }
  out.append(json.substr(copied));
}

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
