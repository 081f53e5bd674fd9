#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "app/program/app_error.hpp"
#include "app/cli/verb.hpp"

namespace tessaloom {

struct PersonaNew {
  std::string name;

  bool operator==(const PersonaNew&) const = default;
};

struct PersonaValidate {
  std::filesystem::path path;

  bool operator==(const PersonaValidate&) const = default;
};

using PersonaCommand = std::variant<PersonaNew, PersonaValidate>;

// `persona new NAME` and `persona validate PATH`.
struct PersonaArgs {
  PersonaCommand command;

  bool operator==(const PersonaArgs&) const = default;
};

base::cmdline::CommandSpec define_persona(base::cmdline::CommandSpec spec);
ReadResult<PersonaArgs> read_persona_args(const base::cmdline::Matches& matches);
VerbResult persona_verb(const PersonaArgs& args, const VerbContext& context);

// The commented persona file that `persona new` writes.
extern const std::string_view PERSONA_TEMPLATE;

// `persona new NAME`: writes NAME.yaml under the working directory, never over an existing file.
AppResult<std::uint32_t> persona_new(const PersonaNew& args, std::ostream& out);

// `persona validate PATH`: checks one persona file, or every *.yaml under a directory; each
// invalid file is reported on `err` as it is found.
AppResult<std::uint32_t> persona_validate(const PersonaValidate& args, std::ostream& out,
                                          std::ostream& err);

// Either form.
AppResult<std::uint32_t> run_persona(const PersonaArgs& args, std::ostream& out, std::ostream& err);

}  // namespace tessaloom
