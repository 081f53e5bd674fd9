#pragma once

#include <string>
#include <string_view>

namespace base {

// The escaping rules of a quoted text. Every style puts the text in double quotes and writes
// '"' and '\' with a backslash in front.
enum class QuoteStyle {
  // A user's text inside a message: tab, carriage return, line feed and NUL as \t, \r, \n and
  // \0; every other byte as it is.
  message,
  // As `message`, and every other control character (DEL included) as \u{hex}, lower-case hex
  // without leading zeros.
  debug,
  // A JSON string literal: U+0008, U+0009, U+000A, U+000C, U+000D as \b, \t, \n, \f, \r; every
  // other character below U+0020 as \u00 and two lower-case hex digits; bytes that are not
  // well-formed UTF-8 become U+FFFD, one per maximal ill-formed subpart; the rest as it is.
  json,
  // A TOML basic string: \b, \t, \n, \f, \r as in JSON; every other control character (DEL
  // included) as \u and four upper-case hex digits; every other byte as it is.
  toml,
};

// Appends `text` quoted under `style`. Runs of bytes that need no escape are copied whole, so
// this stays fast on long texts (the event stream writes every string through it).
void append_quoted(std::string& out, std::string_view text, QuoteStyle style);

// Whether a text shown on a terminal may break into lines: a message may, one field of a line
// that a reader splits (a listing's column, a one-line verdict) may not.
enum class VisibleLines {
  kept,    // line feed and tab stand as they are
  folded,  // line feed and tab are escaped like every other control character
};

// Appends `text` unquoted for a terminal that is to show it, not obey it: every control character
// (C0 with carriage return, DEL, and C1 as code points; line feed and tab only when `lines` is
// folded) and every bidirectional embedding, override and isolate (U+202A to U+202E, U+2066 to
// U+2069) as \u{hex} as in the `debug` style; bytes that are not well-formed UTF-8 as U+FFFD, one
// per maximal ill-formed subpart; every other character, quote and backslash included, as it is.
void append_visible_controls(std::string& out, std::string_view text,
                             VisibleLines lines = VisibleLines::kept);

// `text` as `append_visible_controls` writes it.
std::string visible_controls(std::string_view text, VisibleLines lines = VisibleLines::kept);

// A JSON text to be shown on a terminal: every DEL, C1 control and bidirectional control in it
// (which a JSON text can hold only inside its strings) written as the \u escape JSON allows, so
// that it reads back as the same value and the terminal shows those characters instead of obeying
// them. Everything else, bytes that are not UTF-8 included, is left as it is.
std::string json_for_terminal(std::string_view json_text);

// `text` quoted in the `message` style.
std::string quote_text(std::string_view text);

// `text` quoted in the `debug` style: how the typing messages show a string value.
std::string quote_debug_text(std::string_view text);

}  // namespace base
