// Reading one harness identity's settings out of the folded configuration: a variant's table
// overrides its harness's table key by key, and only the model and reasoning fall back further.
#include "driver/domain/adapters/selection/identity_settings.hpp"

#include <cstdio>
#include <cstdlib>

#include "driver/domain/harness/harness_identity.hpp"
#include "driver/domain/harness/harness_registry.hpp"

namespace bridlewick {

namespace {

// Resolves each setting of an identity through one generic lookup, `first_set`, which takes the
// setting as a member pointer and tries the variant table, then the harness table. The public
// lookups differ only in what follows when neither sets the key: the top-level value for model and
// reasoning, nothing for the binary, an empty list for arguments, false for plugins. A variant
// table lives inside its harness's table, so without the latter there is no variant to find
// either.
const HarnessConfig* harness_table(const FileConfig& config, std::string_view identity) {
  auto it = config.harness.find(std::string(identity_base(identity)));
  return it == config.harness.end() ? nullptr : &it->second;
}

// The first table of the identity (variant, then harness) that sets the key.
template <typename T>
std::optional<T> first_set(const FileConfig& config, std::string_view identity,
                           std::optional<T> SharedTableConfig::*key) {
  if (const VariantConfig* variant = find_identity_settings(config, identity)) {
    // Tests whether the key is set, not what it holds: an empty argument list or `plugins` false
    // in the variant still hides the harness's value.
    if (const auto& value = variant->*key) return value;
  }
  if (const HarnessConfig* harness = harness_table(config, identity)) {
    if (const auto& value = harness->*key) return value;
  }
  return std::nullopt;
}

}  // namespace

const HarnessDescriptor& lookup_identity_descriptor(std::string_view identity) {
  const HarnessDescriptor* descriptor = find_harness_descriptor(identity_base(identity));
  // The function returns a reference and has no way to report a miss, so a broken precondition
  // stops the process at once.
  if (descriptor == nullptr) {
    std::fputs("a parsed identity names a registry harness\n", stderr);
    std::abort();
  }
  return *descriptor;
}

const VariantConfig* find_identity_settings(const FileConfig& config, std::string_view identity) {
  auto variant = split_identity_variant(identity);
  if (!variant) return nullptr;
  const HarnessConfig* harness = harness_table(config, identity);
  if (harness == nullptr) return nullptr;
  auto it = harness->variant.find(*variant);
  return it == harness->variant.end() ? nullptr : &it->second;
}

std::optional<std::string> lookup_identity_model(const FileConfig& config,
                                                 std::string_view identity) {
  auto value = first_set(config, identity, &SharedTableConfig::model);
  // The top level may be unset as well, in which case the caller gets none.
  return value ? value : config.model;
}

std::optional<std::string> lookup_identity_reasoning(const FileConfig& config,
                                                     std::string_view identity) {
  auto value = first_set(config, identity, &SharedTableConfig::reasoning);
  return value ? value : config.reasoning;
}

std::optional<std::string> lookup_identity_bin(const FileConfig& config,
                                               std::string_view identity) {
  return first_set(config, identity, &SharedTableConfig::bin);
}

std::vector<std::string> lookup_identity_args(const FileConfig& config, std::string_view identity) {
  // The variant's list replaces the harness's list whole; the two are not joined.
  return first_set(config, identity, &SharedTableConfig::args).value_or(std::vector<std::string>{});
}

bool lookup_identity_plugins(const FileConfig& config, std::string_view identity) {
  return first_set(config, identity, &SharedTableConfig::plugins).value_or(false);
}

}  // namespace bridlewick
