#pragma once

#include <string>
#include <vector>

#include "driver/domain/config/file_config.hpp"
#include "driver/domain/harness/harness_descriptor.hpp"
#include "driver/domain/errors/driver_error.hpp"

namespace bridlewick {

// The harnesses a run selects, and beside them the identity texts it runs, in the same order.
struct HarnessSelection {
  std::vector<const HarnessDescriptor*> descriptors;
  std::vector<std::string> identities;
};

// The distinct texts in order of first occurrence, compared exactly.
std::vector<std::string> dedupe_identities(const std::vector<std::string>& identities);

// Every entry of `harnesses`, then of `exclude`, that names a variant must name a declared one
// (`UnknownVariant`).
DriverResult<void> check_declared_variants(const FileConfig& config,
                                           const std::vector<std::string>& harnesses,
                                           const std::vector<std::string>& exclude);

// With `all` the registry in table order minus whole-entry exclusions; else the deduplicated
// explicit list (exclusions ignored but still validated). `UnknownHarness` names the first
// entry whose base is no registry id; `NoHarnessSelected` when nothing is left.
DriverResult<HarnessSelection> resolve_selection(bool all,
                                                 const std::vector<std::string>& harnesses,
                                                 const std::vector<std::string>& exclude);

// One (identity, model) per job, identity-major over the model list; without models, each
// identity with its own configured model.
struct IdentityModel {
  std::string identity;
  std::optional<std::string> model;
  bool operator==(const IdentityModel&) const = default;
};
std::vector<IdentityModel> pair_identities_with_models(const FileConfig& config,
                                                       const std::vector<std::string>& identities,
                                                       const std::vector<std::string>& models);

}  // namespace bridlewick
