/*
 * Copies a text byte by byte between double quotes, turning each of six special bytes into a
 * two-character escape.
 */
#include "text/quote.hpp"

namespace base {

std::string quote_text(std::string_view text) {
  std::string out;
  // Exact when nothing is escaped; each escape adds one byte and may make the string grow.
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace base
