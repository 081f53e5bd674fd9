// Which harness identities a run takes and with which models: the explicit list or the whole
// registry minus exclusions, checked against the registry and the declared variants.
#include "driver/domain/adapters/selection/harness_selection.hpp"

#include <algorithm>

#include "driver/domain/adapters/selection/identity_settings.hpp"
#include "driver/domain/harness/harness_identity.hpp"
#include "driver/domain/harness/harness_registry.hpp"

namespace bridlewick {

// Turns the harness entries of a run into an ordered selection, and the selected identities into
// jobs. `resolve_selection` checks the base of every entry before it chooses anything, then fills
// descriptors and identities in step, so index i means the same harness in both. It does not look
// at variants, so an undeclared one passes it and is caught only by `check_declared_variants`,
// which needs the configuration. `pair_identities_with_models` then crosses identities with
// models.
std::vector<std::string> dedupe_identities(const std::vector<std::string>& identities) {
  std::vector<std::string> out;
  for (const std::string& identity : identities) {
    if (std::find(out.begin(), out.end(), identity) == out.end()) out.push_back(identity);
  }
  return out;
}

DriverResult<void> check_declared_variants(const FileConfig& config,
                                           const std::vector<std::string>& harnesses,
                                           const std::vector<std::string>& exclude) {
  for (const auto* list : {&harnesses, &exclude}) {
    for (const std::string& entry : *list) {
      auto split = split_variant_selector(entry);
      // An entry without a variant has nothing to declare and passes; the first undeclared variant
      // ends the check.
      if (!split || find_identity_settings(config, entry) != nullptr) continue;
      return std::unexpected(
          DriverError{driver_errors::UnknownVariant{entry, split->first, split->second}});
    }
  }
  return {};
}

DriverResult<HarnessSelection> resolve_selection(bool all,
                                                 const std::vector<std::string>& harnesses,
                                                 const std::vector<std::string>& exclude) {
  for (const auto* list : {&harnesses, &exclude}) {
    for (const std::string& entry : *list) {
      // Both lists are checked before `all` is looked at, so an unknown name fails even in the
      // list that is then ignored.
      if (find_harness_descriptor(identity_base(entry)) == nullptr) {
        return std::unexpected(
            DriverError{driver_errors::UnknownHarness{entry, list_harness_ids()}});
      }
    }
  }
  HarnessSelection selection;
  if (all) {
    for (const HarnessDescriptor& d : harness_registry()) {
      // The whole text is compared with the bare registry id, so an exclusion that names a variant
      // removes nothing here.
      if (std::find(exclude.begin(), exclude.end(), d.id) != exclude.end()) continue;
      selection.descriptors.push_back(&d);
      selection.identities.emplace_back(d.id);
    }
  } else {
    for (std::string& identity : dedupe_identities(harnesses)) {
      // Never null, since the loop above refused unknown bases. The lookup reads `identity`, so it
      // must come before the move below.
      selection.descriptors.push_back(find_harness_descriptor(identity_base(identity)));
      selection.identities.push_back(std::move(identity));
    }
  }
  if (selection.descriptors.empty()) {
    return std::unexpected(DriverError{driver_errors::NoHarnessSelected{list_harness_ids()}});
  }
  return selection;
}

std::vector<IdentityModel> pair_identities_with_models(const FileConfig& config,
                                                       const std::vector<std::string>& identities,
                                                       const std::vector<std::string>& models) {
  std::vector<IdentityModel> jobs;
  for (const std::string& identity : identities) {
    if (models.empty()) {
      jobs.push_back({identity, lookup_identity_model(config, identity)});
      continue;
    }
    // Identities x, y with models a, b give (x,a), (x,b), (y,a), (y,b).
    for (const std::string& model : models) jobs.push_back({identity, model});
  }
  return jobs;
}

}  // namespace bridlewick
