#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "driver/domain/config/toml_typing.hpp"
#include "driver/domain/config/file_config.hpp"
#include "base/toml/toml_value.hpp"

namespace bridlewick {

// Each takes the TOML value of its key and reads it strictly; a table may also be written as an
// array of its fields in declaration order.
ConfigReadResult<std::map<std::string, HarnessConfig>> deserialize_harness_map(
    const base::TomlValue& value);
ConfigReadResult<HarnessConfig> deserialize_harness_config(const base::TomlValue& value);
ConfigReadResult<std::map<std::string, VariantConfig>> deserialize_variant_map(
    const base::TomlValue& value);
ConfigReadResult<VariantConfig> deserialize_variant_config(const base::TomlValue& value);
ConfigReadResult<std::vector<HookEntry>> deserialize_hook_entries(const base::TomlValue& value);
ConfigReadResult<HookEntry> deserialize_hook_entry(const base::TomlValue& value);
ConfigReadResult<std::uint64_t> deserialize_timeout(const base::TomlValue& value);

}  // namespace bridlewick
