#pragma once

#include "driver/domain/config/config_read_error.hpp"
#include "driver/domain/config/file_config.hpp"
#include "base/toml/toml_value.hpp"

namespace bridlewick {

// Reads the root table of a TOML document into a layer record. Keys are taken in byte order,
// so of several faults the one of the first key is reported; nothing partial is returned.
ConfigReadResult<FileConfig> file_config_from_table(const base::TomlValue& root);

}  // namespace bridlewick
