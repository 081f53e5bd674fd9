#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base::cmdline {

// What an argument takes from the command line.
enum class ArgKind {
  Flag,        // an option without a value: present or not
  Option,      // an option with one value per occurrence
  Positional,  // a value taken by position
};

// Text values must be valid UTF-8; paths are taken as the operating system passes them.
enum class ValueEncoding { Text, Path };

// One value that a closed-choice argument accepts, with the line that explains it in help.
struct PossibleValue {
  std::string name;
  std::string help;
};

// Checks a value and returns the reason for refusing it, or nothing when it is acceptable.
// Readers convert the accepted text again, so the check holds no state.
using ValueCheck = std::optional<std::string> (*)(std::string_view value);

// One argument of a command. Built by `flag`, `option` or `positional` and adjusted by the
// chained setters, so a model reads as a table with one short row per argument.
struct ArgSpec {
  ArgKind kind = ArgKind::Flag;
  std::string id;          // the name under which the value is looked up
  std::string long_name;   // without the leading "--"; empty for positionals
  char short_name = 0;     // 0 when the option has no short form
  std::string value_name;  // shown as <VALUE>; empty for flags
  std::string help;
  bool required = false;
  bool repeatable = false;
  bool allow_negative_numbers = false;  // a separate "-1" is taken as the value
  ValueEncoding encoding = ValueEncoding::Text;
  std::optional<std::string> default_value;
  std::vector<PossibleValue> possible_values;
  ValueCheck check = nullptr;

  ArgSpec&& short_flag(char c) && {
    short_name = c;
    return std::move(*this);
  }
  ArgSpec&& is_required() && {
    required = true;
    return std::move(*this);
  }
  ArgSpec&& is_repeatable() && {
    repeatable = true;
    return std::move(*this);
  }
  ArgSpec&& negative_numbers() && {
    allow_negative_numbers = true;
    return std::move(*this);
  }
  ArgSpec&& path() && {
    encoding = ValueEncoding::Path;
    return std::move(*this);
  }
  ArgSpec&& defaults_to(std::string value) && {
    default_value = std::move(value);
    return std::move(*this);
  }
  ArgSpec&& one_of(std::vector<PossibleValue> values) && {
    possible_values = std::move(values);
    return std::move(*this);
  }
  ArgSpec&& checked_by(ValueCheck value_check) && {
    check = value_check;
    return std::move(*this);
  }

  bool takes_value() const { return kind != ArgKind::Flag; }
};

// `--long` without a value.
ArgSpec flag(std::string id, std::string long_name, std::string help);
// `--long VALUE`.
ArgSpec option(std::string id, std::string long_name, std::string value_name, std::string help);
// A value by position; positionals fill in the order they are added.
ArgSpec positional(std::string id, std::string value_name, std::string help);

// One command: the root or a subcommand at any depth.
struct CommandSpec {
  std::string name;
  std::string about;
  std::string version;  // non-empty only where -V/--version exists
  std::vector<ArgSpec> args;
  std::vector<CommandSpec> subcommands;
  // Without a subcommand the command has nothing to do: its help goes to standard error and
  // the parse ends with the usage status.
  bool subcommand_required = false;
  // Once a positional of this command has been given, a later word is no longer a subcommand.
  bool args_conflict_with_subcommands = false;

  CommandSpec&& arg(ArgSpec spec) && {
    args.push_back(std::move(spec));
    return std::move(*this);
  }
  CommandSpec&& subcommand(CommandSpec command) && {
    subcommands.push_back(std::move(command));
    return std::move(*this);
  }
  CommandSpec&& requires_subcommand() && {
    subcommand_required = true;
    return std::move(*this);
  }
  CommandSpec&& args_exclude_subcommands() && {
    args_conflict_with_subcommands = true;
    return std::move(*this);
  }
  CommandSpec&& with_version(std::string text) && {
    version = std::move(text);
    return std::move(*this);
  }

  // A command with subcommands also answers to the generated `help` subcommand.
  bool has_help_subcommand() const { return !subcommands.empty(); }
  const CommandSpec* find_subcommand(std::string_view word) const;
};

CommandSpec command(std::string name, std::string about);

}  // namespace base::cmdline
