// The arguments of persona and its two forms.
#include "app/cli/verb_args.hpp"

namespace tessaloom {

using base::cmdline::command;
using base::cmdline::CommandSpec;
using base::cmdline::Matches;
using base::cmdline::positional;

// The two forms are nested subcommands with one required positional each. Their names and argument
// ids are matched as strings in read_persona_args, so a rename has to be made in both places.
CommandSpec define_persona(CommandSpec spec) {
  return std::move(spec)
      .requires_subcommand()
      .subcommand(command("new", "Scaffold a new persona")
                      .arg(positional("name", "NAME", "The persona's name").is_required()))
      .subcommand(
          command("validate", "Check a persona file")
              .arg(positional("path", "PATH", "The persona file's path").is_required().path()));
}

ReadResult<PersonaArgs> read_persona_args(const Matches& matches) {
  const Matches* form = matches.subcommand.get();
  // The definition requires a form, but the pointer is still checked before it is dereferenced,
  // and the error uses the same words as the top-level reader.
  if (form == nullptr) return std::unexpected("a subcommand is required but one was not provided");
  if (form->name == "new") {
    // The value is looked up in the form's matches, not in those of `persona` itself, because the
    // argument was declared on the form.
    auto name = read_required_text(*form, "name");
    if (!name) return std::unexpected(name.error());
    return PersonaArgs{PersonaNew{std::move(*name)}};
  }
  if (form->name == "validate") {
    auto path = read_required_path(*form, "path");
    if (!path) return std::unexpected(path.error());
    return PersonaArgs{PersonaValidate{std::move(*path)}};
  }
  return std::unexpected("the subcommand '" + form->name + "' wasn't recognized");
}

}  // namespace tessaloom
