#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base::cmdline {

enum class Style {
  Plain,
  Header,       // section headings ("Usage:", "Options:")
  Literal,      // what the user types as is: command and option names
  Placeholder,  // value names
  Error,        // the "error:" label
  Valid,        // a suggested word
  Invalid,      // the word that was refused
};

// Text made of styled runs, so that one rendering serves a terminal and a plain stream.
class StyledText {
 public:
  StyledText& add(std::string_view text, Style style = Style::Plain);
  StyledText& append(const StyledText& other);

  std::string plain() const;
  std::string ansi() const;  // with ANSI escape sequences around every styled run
  std::string render(bool color) const { return color ? ansi() : plain(); }

 private:
  struct Run {
    Style style;
    std::string text;
  };
  std::vector<Run> runs_;
};

}  // namespace base::cmdline
