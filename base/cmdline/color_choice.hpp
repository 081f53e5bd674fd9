#pragma once

#include <optional>
#include <string_view>

namespace base::cmdline {

// The environment variables and the terminal test that decide whether output is coloured.
struct ColorInputs {
  std::optional<std::string_view> no_color;
  std::optional<std::string_view> clicolor_force;
  std::optional<std::string_view> clicolor;
  std::optional<std::string_view> term;
  bool is_terminal = false;
};

// NO_COLOR (non-empty) turns colour off; otherwise CLICOLOR_FORCE (not "0") forces it on;
// otherwise CLICOLOR "0" turns it off; otherwise colour needs a terminal whose TERM is set and
// not "dumb", unless CLICOLOR asks for colour explicitly.
bool decide_color(const ColorInputs& inputs);

// The decision for one descriptor of this process, from the live environment.
bool should_color(int fd);

}  // namespace base::cmdline
