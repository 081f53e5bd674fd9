// URI reference resolution (RFC 3986 section 5) and JSON pointer tokens, the two ways a schema
// names another schema. Written here because no Debian library resolves references without also
// bringing a network client along.

#include "base/schema/schema_uri.hpp"

#include "base/text/ascii.hpp"

namespace base {

namespace {

// The views point into the parsed text, which has to outlive this struct. An absent component
// differs from an empty one: "a?" has an empty query, "a" has none, and resolve_uri relies on the
// difference. The path is always there, though it may be empty.
struct UriParts {
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

UriParts parse_uri(std::string_view text) {
  UriParts parts;
  if (const std::size_t hash = text.find('#'); hash != std::string_view::npos) {
    parts.fragment = text.substr(hash + 1);
    text = text.substr(0, hash);
  }
  if (const std::size_t question = text.find('?'); question != std::string_view::npos) {
    parts.query = text.substr(question + 1);
    text = text.substr(0, question);
  }
  if (!text.empty() && is_alpha(text[0])) {
    std::size_t pos = 1;
    while (pos < text.size() && (is_alpha(text[pos]) || is_ascii_digit(text[pos]) ||
                                 text[pos] == '+' || text[pos] == '-' || text[pos] == '.')) {
      ++pos;
    }
    // A colon counts only directly after the run of scheme characters: in "a/b:c" the scan stops
    // at the "/", so the whole text stays path.
    if (pos < text.size() && text[pos] == ':') {
      parts.scheme = text.substr(0, pos);
      text = text.substr(pos + 1);
    }
  }
  if (text.starts_with("//")) {
    const std::size_t slash = text.find('/', 2);
    parts.authority = text.substr(2, slash == std::string_view::npos ? text.size() - 2 : slash - 2);
    text = slash == std::string_view::npos ? std::string_view{} : text.substr(slash);
  }
  parts.path = text;
  return parts;
}

// RFC 3986 section 5.2.4.
std::string remove_dot_segments(std::string_view input) {
  // Segments move from `input` to `output`, and a ".." takes the last one back. For "/a/b/../c"
  // the output grows to "/a/b", is cut to "/a", and ends as "/a/c".
  std::string output;
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.remove_prefix(3);
    } else if (input.starts_with("./")) {
      input.remove_prefix(2);
    } else if (input.starts_with("/./")) {
      // Takes two of the three characters, as the second "/" begins the next segment.
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../") || input == "/..") {
      // A final "/.." leaves "/" behind, so "/a/.." becomes "/". A ".." with no segment left to
      // take back is dropped.
      input = input.size() == 3 ? std::string_view("/") : input.substr(3);
      const std::size_t last = output.rfind('/');
      output.erase(last == std::string::npos ? 0 : last);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      // The search starts past a leading "/", so a segment moves together with its slash and the
      // loop always advances.
      const std::size_t next = input.find('/', input.starts_with('/') ? 1 : 0);
      const std::size_t length = next == std::string_view::npos ? input.size() : next;
      output.append(input.substr(0, length));
      input.remove_prefix(length);
    }
  }
  return output;
}

std::string merge_paths(const UriParts& base, std::string_view reference_path) {
  if (base.authority && base.path.empty()) return "/" + std::string(reference_path);
  const std::size_t slash = base.path.rfind('/');
  if (slash == std::string_view::npos) return std::string(reference_path);
  return std::string(base.path.substr(0, slash + 1)) + std::string(reference_path);
}

}  // namespace

std::string resolve_uri(std::string_view base_text, std::string_view reference_text) {
  const UriParts base = parse_uri(base_text);
  const UriParts reference = parse_uri(reference_text);
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string path;
  std::optional<std::string_view> query;
  if (reference.scheme) {
    scheme = reference.scheme;
    authority = reference.authority;
    path = remove_dot_segments(reference.path);
    query = reference.query;
  } else {
    scheme = base.scheme;
    if (reference.authority) {
      authority = reference.authority;
      path = remove_dot_segments(reference.path);
      query = reference.query;
    } else {
      authority = base.authority;
      if (reference.path.empty()) {
        path = std::string(base.path);
        // With an empty reference path the base path is kept as written, dot segments included.
        // "?x" replaces the query, while "#f" alone keeps the base's.
        query = reference.query ? reference.query : base.query;
      } else {
        path = remove_dot_segments(reference.path.starts_with('/')
                                       ? std::string(reference.path)
                                       : merge_paths(base, reference.path));
        query = reference.query;
      }
    }
  }
  std::string out;
  if (scheme) out.append(*scheme).push_back(':');
  if (authority) out.append("//").append(*authority);
  out.append(path);
  if (query) out.append("?").append(*query);
  if (reference.fragment) out.append("#").append(*reference.fragment);
  return out;
}

// Both parts are views into `uri`, which has to outlive them. "a#" gives a fragment that is
// present but empty.
SplitUri split_fragment(std::string_view uri) {
  const std::size_t hash = uri.find('#');
  if (hash == std::string_view::npos) return {uri, std::nullopt};
  return {uri.substr(0, hash), uri.substr(hash + 1)};
}

// One pass, so a decoded "%" is not read again: "%2541" becomes "%41". The result can hold any
// byte, NUL included.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_digit_value(text[i + 1]);
    const int low = hex_digit_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

// Escaping character by character keeps the "~" of a new escape from being escaped again: "a/b" is
// appended as "/a~1b".
void append_pointer_token(std::string& pointer, std::string_view token) {
  pointer.push_back('/');
  for (const char c : token) {
    if (c == '~') {
      pointer.append("~0");
    } else if (c == '/') {
      pointer.append("~1");
    } else {
      pointer.push_back(c);
    }
  }
}

// For "/a~1b/c" at 0 the token is "a/b" and `pos` ends at 5, on the next "/". Escapes are decoded
// in one pass, so "~01" gives "~1" and not "/". Two slashes in a row give an empty token.
std::optional<std::string> next_pointer_token(std::string_view pointer, std::size_t& pos) {
  std::string token;
  ++pos;  // the "/"
  while (pos < pointer.size() && pointer[pos] != '/') {
    if (pointer[pos] == '~') {
      if (pos + 1 >= pointer.size()) return std::nullopt;
      const char next = pointer[pos + 1];
      if (next == '0') {
        token.push_back('~');
      } else if (next == '1') {
        token.push_back('/');
      } else {
        return std::nullopt;
      }
      pos += 2;
    } else {
      token.push_back(pointer[pos++]);
    }
  }
  return token;
}

}  // namespace base
