#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>

#include "app/cli/app_error.hpp"
#include "app/cli/cli_command.hpp"

namespace tessaloom {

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
