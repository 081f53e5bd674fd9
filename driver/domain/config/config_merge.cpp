// Folding one configuration layer over another, as the layer stack is read bottom to top.
#include "driver/domain/config/config_merge.hpp"

namespace bridlewick {

namespace {

// Folds a higher layer into a lower one in place and hands the result back. A set value replaces
// the lower one whole, maps merge key by key, and harness and variant tables are matched by key
// and merged by the same two rules. The higher layer is moved from along the way. Over a stack,
// the calls must run from the lowest layer to the highest.
template <class T>
void replace_when_set(std::optional<T>& lower, std::optional<T>& higher) {
  if (higher) lower = std::move(higher);
}

void merge_map(StringMap& lower, StringMap& higher) {
  // Keys found only in the lower map stay: lower {A=1, B=2} under higher {B=3} gives {A=1, B=3}.
  for (auto& [key, value] : higher) lower.insert_or_assign(key, std::move(value));
}

template <class T>
void merge_common(T& lower, T& higher) {
  replace_when_set(lower.model, higher.model);
  replace_when_set(lower.reasoning, higher.reasoning);
  replace_when_set(lower.bin, higher.bin);
  // A list that is set but empty still counts as set, so it clears the lower list; nothing is
  // appended.
  replace_when_set(lower.args, higher.args);
  replace_when_set(lower.plugins, higher.plugins);
  replace_when_set(lower.allowed_tools, higher.allowed_tools);
  replace_when_set(lower.denied_tools, higher.denied_tools);
  replace_when_set(lower.hooks, higher.hooks);
  replace_when_set(lower.settings, higher.settings);
  merge_map(lower.env, higher.env);
}

void merge_variant(VariantConfig& lower, VariantConfig& higher) {
  merge_common(lower, higher);
  replace_when_set(lower.env_file, higher.env_file);
  merge_map(lower.env_from, higher.env_from);
  // An empty list has no unset state of its own, so it cannot clear a lower list.
  if (!higher.unset_env.empty()) lower.unset_env = std::move(higher.unset_env);
}

void merge_harness(HarnessConfig& lower, HarnessConfig& higher) {
  merge_common(lower, higher);
  for (auto& [name, variant] : higher.variant) {
    auto found = lower.variant.find(name);
    if (found == lower.variant.end()) {
      lower.variant.emplace(name, std::move(variant));
    } else {
      merge_variant(found->second, variant);
    }
  }
}

}  // namespace

FileConfig merge_config_layer(FileConfig lower, FileConfig higher) {
  FileConfig& out = lower;
  out.extends.reset();
  // Setting either key replaces both. A lower `harnesses` under a higher `all = true` ends up
  // unset; kept, it would form the pair that check_file_config refuses.
  if (higher.all || higher.harnesses) {
    out.all = std::move(higher.all);
    out.harnesses = std::move(higher.harnesses);
  }
  replace_when_set(out.exclude, higher.exclude);
  replace_when_set(out.model, higher.model);
  replace_when_set(out.models, higher.models);
  replace_when_set(out.system, higher.system);
  replace_when_set(out.reasoning, higher.reasoning);
  replace_when_set(out.bypass, higher.bypass);
  replace_when_set(out.mode, higher.mode);
  replace_when_set(out.timeout, higher.timeout);
  replace_when_set(out.output_format, higher.output_format);
  replace_when_set(out.stream, higher.stream);
  replace_when_set(out.schema_file, higher.schema_file);
  replace_when_set(out.schema_max_retries, higher.schema_max_retries);
  replace_when_set(out.server_overloaded_max_retries, higher.server_overloaded_max_retries);
  replace_when_set(out.max_parallel, higher.max_parallel);
  replace_when_set(out.run_mode, higher.run_mode);
  replace_when_set(out.require_available, higher.require_available);
  replace_when_set(out.history, higher.history);
  replace_when_set(out.history_dir, higher.history_dir);
  replace_when_set(out.history_pointer_file, higher.history_pointer_file);
  if (higher.history_labels) {
    // The lower side may hold no map yet, and merge_map needs one to write into.
    if (!out.history_labels) out.history_labels.emplace();
    merge_map(*out.history_labels, *higher.history_labels);
  }
  replace_when_set(out.allowed_tools, higher.allowed_tools);
  replace_when_set(out.denied_tools, higher.denied_tools);
  replace_when_set(out.hooks, higher.hooks);
  merge_map(out.env, higher.env);
  for (auto& [id, harness] : higher.harness) {
    auto found = out.harness.find(id);
    if (found == out.harness.end()) {
      out.harness.emplace(id, std::move(harness));
    } else {
      merge_harness(found->second, harness);
    }
  }
  // `out` is a reference to the parameter, so a plain return would copy the whole configuration.
  return std::move(out);
}

}  // namespace bridlewick
