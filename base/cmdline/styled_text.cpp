// Text with optional terminal styles, rendered with or without escape codes as the colour choice
// says.
#include "base/cmdline/styled_text.hpp"

namespace base::cmdline {
namespace {

// An empty result tells ansi() to write the run bare, without a reset after it; placeholders are
// therefore shown like plain text.
std::string_view escape_for(Style style) {
  switch (style) {
    case Style::Plain:
      return "";
    case Style::Header:
      return "\x1b[1m\x1b[4m";
    case Style::Literal:
      return "\x1b[1m";
    case Style::Placeholder:
      return "";
    case Style::Error:
      return "\x1b[1m\x1b[31m";
    case Style::Valid:
      return "\x1b[32m";
    case Style::Invalid:
      return "\x1b[33m";
  }
  return "";
}

}  // namespace

// Text in the same style as the last run joins it, so ansi() wraps both in one escape pair. Empty
// text is dropped and never creates a run.
StyledText& StyledText::add(std::string_view text, Style style) {
  if (text.empty()) return *this;
  if (!runs_.empty() && runs_.back().style == style) {
    runs_.back().text.append(text);
  } else {
    runs_.push_back(Run{style, std::string(text)});
  }
  return *this;
}

StyledText& StyledText::append(const StyledText& other) {
  // Going through add() lets the first appended run merge with the last one here.
  for (const auto& run : other.runs_) add(run.text, run.style);
  return *this;
}

std::string StyledText::plain() const {
  std::string out;
  for (const auto& run : runs_) out += run.text;
  return out;
}

std::string StyledText::ansi() const {
  std::string out;
  for (const auto& run : runs_) {
    std::string_view escape = escape_for(run.style);
    if (escape.empty()) {
      out += run.text;
    } else {
      out += escape;
      out += run.text;
      // The reset ends all attributes, so each run starts from the terminal's default and styles
      // never carry over.
      out += "\x1b[0m";
    }
  }
  return out;
}

}  // namespace base::cmdline
