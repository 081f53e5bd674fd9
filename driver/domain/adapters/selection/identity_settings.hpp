#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/domain/config/file_config.hpp"
#include "driver/domain/harness/harness_descriptor.hpp"

namespace bridlewick {

// The descriptor of a parsed identity's base id; a base that is no registry id ends the
// process (identities are parsed before they get here).
const HarnessDescriptor& lookup_identity_descriptor(std::string_view identity);

// The variant table an identity names, or none (no ":" or no such table).
const VariantConfig* find_identity_settings(const FileConfig& config, std::string_view identity);

// One identity's settings: the variant table first, then the harness table, then (model and
// reasoning only) the top level. The first table that sets a key wins.
std::optional<std::string> lookup_identity_model(const FileConfig& config,
                                                 std::string_view identity);
std::optional<std::string> lookup_identity_reasoning(const FileConfig& config,
                                                     std::string_view identity);
std::optional<std::string> lookup_identity_bin(const FileConfig& config, std::string_view identity);
std::vector<std::string> lookup_identity_args(const FileConfig& config, std::string_view identity);
bool lookup_identity_plugins(const FileConfig& config, std::string_view identity);

}  // namespace bridlewick
