#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace vantorel {

// What screening an acceptance criterion gives: the criterion trimmed of white space at both
// ends, or the text exactly as received with the one warning that explains what to write instead.
struct NoteLint {
  struct Accepted {
    std::string text;
    bool operator==(const Accepted&) const = default;
  };
  struct Refused {
    std::string text;
    std::string warning;
    bool operator==(const Refused&) const = default;
  };

  std::variant<Accepted, Refused> value;

  bool accepted() const { return value.index() == 0; }
  bool operator==(const NoteLint&) const = default;
};

// Screens a criterion that a note adds: refuses one that is blank, names work only a later
// dispatch can do, defers to prose elsewhere, demands exact wording, pins a version, or spells a
// command. Only the first check that fires gives its warning. A pure function of the text.
NoteLint lint_note(std::string_view text);

}  // namespace vantorel
