// The folded settings of a run, each with the label of the layer that set it.
#include "driver/domain/config/resolved_settings.hpp"

#include <set>

namespace bridlewick {

namespace {

// Folds configuration layers into one record in which a set value carries the label of the layer
// it came from. Layers are walked from lowest to highest precedence: a later set value replaces an
// earlier one, while maps merge key by key. The pair of all and harnesses is the exception and is
// taken from a single layer. Harness ids are gathered during the walk and folded afterwards, each
// by going through the layers again, and each harness then folds its variants and hands its
// plugins setting down to them.
template <class T>
void take_when_set(Sourced<T>& out, const std::optional<T>& value, const std::string& source) {
  // An absent value leaves the earlier value and label alone, so a layer cannot clear a setting by
  // omitting it. An empty list counts as set and does replace.
  if (!value) return;
  out.value = *value;
  out.source = source;
}

template <class T>
void default_when_unset(Sourced<T>& out, T value) {
  if (out.value) return;
  out.value = std::move(value);
  out.source = std::string(kDefaultSource);
}

// With X=1 and Y=2 in one layer and Y=3 in the next, X keeps the first layer's label and Y becomes
// 3 with the second's. An empty map changes nothing.
void fold_map(SourcedMap& out, const StringMap& map, const std::string& source) {
  for (const auto& [key, value] : map) out.insert_or_assign(key, SourcedText{value, source});
}

// Plugins is left out on purpose: its result field is itself optional, and the callers decide
// whether it is filled.
template <class Out, class In>
void fold_common(Out& out, const In& in, const std::string& source) {
  take_when_set(out.model, in.model, source);
  take_when_set(out.reasoning, in.reasoning, source);
  take_when_set(out.bin, in.bin, source);
  take_when_set(out.args, in.args, source);
  take_when_set(out.allowed_tools, in.allowed_tools, source);
  take_when_set(out.denied_tools, in.denied_tools, source);
  take_when_set(out.hooks, in.hooks, source);
  take_when_set(out.settings, in.settings, source);
  fold_map(out.env, in.env, source);
}

// Folds one variant over the layers that have its table. Unlike the other settings, unset_env is
// replaced by each such layer, so a later table that only sets a model also empties an earlier
// list.
ResolvedVariant fold_variant(const std::vector<ConfigLayer>& layers, const std::string& id,
                             const std::string& name,
                             const std::optional<Sourced<bool>>& inherited) {
  ResolvedVariant out;
  Sourced<bool> plugins;
  for (const ConfigLayer& layer : layers) {
    auto harness = layer.config.harness.find(id);
    if (harness == layer.config.harness.end()) continue;
    auto variant = harness->second.variant.find(name);
    if (variant == harness->second.variant.end()) continue;
    const VariantConfig& v = variant->second;
    fold_common(out, v, layer.source);
    take_when_set(out.env_file, v.env_file, layer.source);
    fold_map(out.env_from, v.env_from, layer.source);
    take_when_set(plugins, v.plugins, layer.source);
    // The last layer that has the table decides, even with an empty list.
    out.unset_env.value = v.unset_env;
    out.unset_env.source = layer.source;
  }
  // A value set on the variant in any layer beats the harness's, even one from a higher layer:
  // variant true in layer 1 and harness false in layer 2 gives true with layer 1's label. Without
  // an inherited setting the field stays empty.
  if (inherited) out.plugins = plugins.value ? plugins : *inherited;
  return out;
}

ResolvedHarness fold_harness(const std::vector<ConfigLayer>& layers, const std::string& id) {
  ResolvedHarness out;
  Sourced<bool> plugins;
  for (const ConfigLayer& layer : layers) {
    auto harness = layer.config.harness.find(id);
    if (harness == layer.config.harness.end()) continue;
    fold_common(out, harness->second, layer.source);
    take_when_set(plugins, harness->second.plugins, layer.source);
  }
  // The default and the copy must come before the variants are folded, because out.plugins is what
  // they inherit. For other ids it stays empty, and so do their variants' fields.
  if (id == "codex") {
    default_when_unset(plugins, false);
    out.plugins = plugins;
  }
  // The entries repeat a name once per layer that has it; the set reduces them to one, as
  // fold_variant visits all layers itself.
  std::set<std::string> names;
  for (const auto& [name, variant] : harness_variant_entries(layers, id)) names.insert(name);
  for (const std::string& name : names) {
    out.variant.emplace(name, fold_variant(layers, id, name, out.plugins));
  }
  return out;
}

}  // namespace

// The pointers lead into the caller's layers and hold only while that vector and its maps are left
// unchanged.
std::vector<std::pair<std::string, const VariantConfig*>> harness_variant_entries(
    const std::vector<ConfigLayer>& layers, std::string_view id) {
  std::vector<std::pair<std::string, const VariantConfig*>> out;
  for (const ConfigLayer& layer : layers) {
    auto harness = layer.config.harness.find(std::string(id));
    if (harness == layer.config.harness.end()) continue;
    for (const auto& [name, variant] : harness->second.variant) out.emplace_back(name, &variant);
  }
  return out;
}

ResolvedSettings fold_config_layers(const std::vector<ConfigLayer>& layers) {
  ResolvedSettings out;
  for (const ConfigLayer& layer : layers) out.sources.push_back(layer.source);

  // `all` and `harnesses` are one unit: both come from the last layer that sets either.
  for (auto layer = layers.rbegin(); layer != layers.rend(); ++layer) {
    const FileConfig& c = layer->config;
    // A layer with all set to false still counts as setting the pair. If layer 1 lists harnesses
    // and layer 2 sets only all, the result has all and no harnesses, so the two never mix across
    // layers.
    if (!c.all && !c.harnesses) continue;
    take_when_set(out.all, c.all, layer->source);
    take_when_set(out.harnesses, c.harnesses, layer->source);
    break;
  }

  std::set<std::string> ids;
  for (const ConfigLayer& layer : layers) {
    const FileConfig& c = layer.config;
    const std::string& s = layer.source;
    take_when_set(out.exclude, c.exclude, s);
    take_when_set(out.model, c.model, s);
    take_when_set(out.models, c.models, s);
    take_when_set(out.system, c.system, s);
    take_when_set(out.reasoning, c.reasoning, s);
    take_when_set(out.bypass, c.bypass, s);
    take_when_set(out.mode, c.mode, s);
    take_when_set(out.timeout, c.timeout, s);
    take_when_set(out.output_format, c.output_format, s);
    take_when_set(out.stream, c.stream, s);
    take_when_set(out.schema_file, c.schema_file, s);
    take_when_set(out.schema_max_retries, c.schema_max_retries, s);
    take_when_set(out.server_overloaded_max_retries, c.server_overloaded_max_retries, s);
    take_when_set(out.max_parallel, c.max_parallel, s);
    take_when_set(out.run_mode, c.run_mode, s);
    take_when_set(out.require_available, c.require_available, s);
    take_when_set(out.history, c.history, s);
    take_when_set(out.history_dir, c.history_dir, s);
    take_when_set(out.history_pointer_file, c.history_pointer_file, s);
    if (c.history_labels) fold_map(out.history_labels, *c.history_labels, s);
    take_when_set(out.allowed_tools, c.allowed_tools, s);
    take_when_set(out.denied_tools, c.denied_tools, s);
    take_when_set(out.hooks, c.hooks, s);
    fold_map(out.env, c.env, s);
    // Only the id is noted here, since fold_harness needs the complete list of layers for each
    // one.
    for (const auto& [id, harness] : c.harness) ids.insert(id);
  }
  // Settings without a default below keep neither value nor label when no layer sets them.
  default_when_unset(out.bypass, false);
  default_when_unset(out.stream, false);
  // The type is spelled out because a bare 2 would deduce int against the field's uint32_t and not
  // compile.
  default_when_unset(out.server_overloaded_max_retries, std::uint32_t{2});
  default_when_unset(out.run_mode, RunMode::Fallback);
  default_when_unset(out.require_available, false);
  default_when_unset(out.history, false);

  // A harness no layer names gets no entry, so the codex plugins default shows up only when some
  // layer has that table.
  for (const std::string& id : ids) out.harness.emplace(id, fold_harness(layers, id));
  return out;
}

}  // namespace bridlewick
