// When help and errors are coloured: the --color choice, NO_COLOR and whether the stream is a
// terminal.
#include "base/cmdline/color_choice.hpp"

#include <unistd.h>

#include <cstdlib>

namespace base::cmdline {
namespace {

std::optional<std::string_view> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

}  // namespace

bool decide_color(const ColorInputs& in) {
  if (in.no_color && !in.no_color->empty()) return false;
  if (in.clicolor_force && *in.clicolor_force != "0") return true;
  if (in.clicolor && *in.clicolor == "0") return false;
  if (!in.is_terminal) return false;
  const bool clicolor_on = in.clicolor.has_value();
  const bool term_ok = in.term && *in.term != "dumb";
  return term_ok || clicolor_on;
}

bool should_color(int fd) {
  ColorInputs inputs;
  inputs.no_color = env("NO_COLOR");
  inputs.clicolor_force = env("CLICOLOR_FORCE");
  inputs.clicolor = env("CLICOLOR");
  inputs.term = env("TERM");
  inputs.is_terminal = ::isatty(fd) == 1;
  return decide_color(inputs);
}

}  // namespace base::cmdline
