// The command model: commands, their arguments and what each takes, as the parser and the help
// renderer both read it.
#include "base/cmdline/command_spec.hpp"

namespace base::cmdline {

// Kind Flag makes takes_value() false, so value_name can stay empty and help shows no <VALUE>
// after the name.
ArgSpec flag(std::string id, std::string long_name, std::string help) {
  ArgSpec spec;
  spec.kind = ArgKind::Flag;
  spec.id = std::move(id);
  spec.long_name = std::move(long_name);
  spec.help = std::move(help);
  return spec;
}

ArgSpec option(std::string id, std::string long_name, std::string value_name, std::string help) {
  ArgSpec spec;
  spec.kind = ArgKind::Option;
  spec.id = std::move(id);
  spec.long_name = std::move(long_name);
  spec.value_name = std::move(value_name);
  spec.help = std::move(help);
  return spec;
}

// long_name stays empty, since a positional is given by place and has no dashed form to show.
ArgSpec positional(std::string id, std::string value_name, std::string help) {
  ArgSpec spec;
  spec.kind = ArgKind::Positional;
  spec.id = std::move(id);
  spec.value_name = std::move(value_name);
  spec.help = std::move(help);
  return spec;
}

CommandSpec command(std::string name, std::string about) {
  CommandSpec spec;
  spec.name = std::move(name);
  spec.about = std::move(about);
  return spec;
}

// Compares the whole name exactly and among direct children only, so a prefix or a grandchild
// yields null. The pointer refers into subcommands and must not be kept across a change to that
// vector.
const CommandSpec* CommandSpec::find_subcommand(std::string_view word) const {
  for (const auto& sub : subcommands) {
    if (sub.name == word) return &sub;
  }
  return nullptr;
}

}  // namespace base::cmdline
