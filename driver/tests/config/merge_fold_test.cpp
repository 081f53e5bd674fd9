/*
 * Compares two ways of combining configuration layers, given from lowest to highest:
 * merge_config_layer joins two records into one, and fold_config_layers turns a list into settings
 * that carry the label of the layer behind a value. Texts are read into records first, so the
 * inputs can be written as TOML. One generated text, read with two different tags, feeds the tests
 * that look at whole records; the others use small texts for single rules. The last test also
 * shows a place where the two ways give different results.
 */
#include <gtest/gtest.h>

#include "driver/tests/config/config_test_support.hpp"
#include "driver/domain/config/config_merge.hpp"
#include "driver/domain/config/resolved_settings.hpp"

namespace bridlewick {
namespace {

using testing::read_ok;

FileConfig merged(std::string_view lower, std::string_view higher) {
  return merge_config_layer(read_ok(lower), read_ok(higher));
}

template <class T>
Sourced<T> sourced(T value, std::string source) {
  return Sourced<T>{std::move(value), std::move(source)};
}

// One layer that sets every key: the top-level keys (`all` alone, since `harnesses` travels
// with it), a codex table and a variant table with all of theirs. `tag` makes the values of
// two such layers differ.
std::string every_key(const std::string& tag) {
  const std::string q = "\"" + tag + "\"";
  const std::string list = "[" + q + "]";
  // Root keys have to come before the first `[[hooks]]` or `[harness.codex]` header, because a key
  // after a header belongs to that table. Numbers come from the character codes of the tag: with
  // `lo` (108, 111) `schema_max_retries` is 108, `max_parallel` 109 and `timeout` 777; with `hi`
  // (104, 105) they are 104, 105 and 735. Flags and enums cannot hold the tag, so `lo` picks one
  // value and another tag picks the other.
  return "all = true\nexclude = " + list + "\nmodel = " + q + "\nmodels = " + list +
         "\nsystem = " + q + "\nreasoning = " + q +
         "\nbypass = " + (tag == "lo" ? "true" : "false") +
         "\nmode = " + (tag == "lo" ? "\"plan\"" : "\"edit\"") +
         "\ntimeout = " + std::to_string(tag[1] * 7) +
         "\noutput_format = " + (tag == "lo" ? "\"json\"" : "\"text\"") +
         "\nstream = " + (tag == "lo" ? "true" : "false") + "\nschema_file = " + q +
         "\nschema_max_retries = " + std::to_string(tag[0]) +
         "\nserver_overloaded_max_retries = " + std::to_string(tag[1]) +
         "\nmax_parallel = " + std::to_string(tag[0] + 1) +
         "\nrun_mode = " + (tag == "lo" ? "\"parallel\"" : "\"fallback\"") +
         "\nrequire_available = " + (tag == "lo" ? "true" : "false") +
         "\nhistory = " + (tag == "lo" ? "true" : "false") + "\nhistory_dir = " + q +
         "\nhistory_pointer_file = " + q + "\nhistory_labels = { team = " + q +
         " }\nallowed_tools = " + list + "\ndenied_tools = " + list + "\nenv = { K = " + q +
         " }\n[[hooks]]\ncommand = " + q + "\n[harness.codex]\nmodel = " + q +
         "\nreasoning = " + q + "\nbin = " + q + "\nargs = " + list +
         "\nplugins = " + (tag == "lo" ? "true" : "false") + "\nallowed_tools = " + list +
         "\ndenied_tools = " + list + "\nhooks = { k = " + q + " }\nsettings = { k = " + q +
         " }\nenv = { K = " + q + " }\n[harness.codex.variant.v]\nmodel = " + q +
         "\nreasoning = " + q + "\nbin = " + q + "\nargs = " + list +
         "\nplugins = " + (tag == "lo" ? "true" : "false") + "\nallowed_tools = " + list +
         "\ndenied_tools = " + list + "\nhooks = { k = " + q + " }\nsettings = { k = " + q +
         " }\nenv = { K = " + q + " }\nenv_file = " + q + "\nenv_from = { K = " + q +
         " }\nunset_env = " + list + "\n";
}

// Every label of a folded record, named by its field.
std::vector<std::pair<std::string, std::string>> labels_of(const ResolvedSettings& r) {
  std::vector<std::pair<std::string, std::string>> out;
  // A setting without a label still gets a row, marked `<absent>`, so the number of rows does not
  // depend on which of these settings have a value.
  const auto add = [&](const std::string& name, const auto& setting) {
    out.emplace_back(name, setting.source.value_or("<absent>"));
  };
  // Maps are labelled by entry, so an empty map adds no rows.
  const auto add_map = [&](const std::string& name, const SourcedMap& map) {
    for (const auto& [key, entry] : map) out.emplace_back(name + "." + key, entry.source);
  };
  add("all", r.all);
  add("harnesses", r.harnesses);
  add("exclude", r.exclude);
  add("model", r.model);
  add("models", r.models);
  add("system", r.system);
  add("reasoning", r.reasoning);
  add("bypass", r.bypass);
  add("mode", r.mode);
  add("timeout", r.timeout);
  add("output_format", r.output_format);
  add("stream", r.stream);
  add("schema_file", r.schema_file);
  add("schema_max_retries", r.schema_max_retries);
  add("server_overloaded_max_retries", r.server_overloaded_max_retries);
  add("max_parallel", r.max_parallel);
  add("run_mode", r.run_mode);
  add("require_available", r.require_available);
  add("history", r.history);
  add("history_dir", r.history_dir);
  add("history_pointer_file", r.history_pointer_file);
  add_map("history_labels", r.history_labels);
  add("allowed_tools", r.allowed_tools);
  add("denied_tools", r.denied_tools);
  add("hooks", r.hooks);
  add_map("env", r.env);
  // The keys that harness and variant tables share.
  const auto add_table = [&](const std::string& at, const auto& t) {
    add(at + "model", t.model);
    add(at + "reasoning", t.reasoning);
    add(at + "bin", t.bin);
    add(at + "args", t.args);
    // `plugins` is an optional around the setting; when it is empty the table has no row for it.
    if (t.plugins) add(at + "plugins", *t.plugins);
    add(at + "allowed_tools", t.allowed_tools);
    add(at + "denied_tools", t.denied_tools);
    add(at + "hooks", t.hooks);
    add(at + "settings", t.settings);
    add_map(at + "env", t.env);
  };
  for (const auto& [id, h] : r.harness) {
    add_table("harness." + id + ".", h);
    for (const auto& [name, v] : h.variant) {
      const std::string at = "harness." + id + ".variant." + name + ".";
      add_table(at, v);
      add(at + "env_file", v.env_file);
      add_map(at + "env_from", v.env_from);
      add(at + "unset_env", v.unset_env);
    }
  }
  return out;
}

TEST(LayerMerge, EveryKeyOfAHigherLayerWinsAndAnUnsetOneKeepsTheLower) {
  const FileConfig lower = read_ok(every_key("lo"));
  const FileConfig higher = read_ok(every_key("hi"));
  // Equal records would let the next check pass even if the merge returned the wrong one.
  ASSERT_NE(lower, higher);
  // Maps and tables are merged by key, yet the result equals the higher record, since both texts
  // use the same keys, such as `team`, `K`, `codex` and `v`.
  EXPECT_EQ(merge_config_layer(lower, higher), higher);
  EXPECT_EQ(merge_config_layer(lower, FileConfig{}), lower);
  EXPECT_EQ(merge_config_layer(FileConfig{}, lower), lower);
}

TEST(ResolvedSettingsFold, EveryValueCarriesTheLabelOfTheLayerThatSetIt) {
  const FileConfig lower = read_ok(every_key("lo"));
  const FileConfig higher = read_ok(every_key("hi"));
  // `harnesses` goes with `all`: the layer that sets `all` decides it, here by leaving it out.
  const auto expect_all = [](const ResolvedSettings& r, const std::string& label) {
    const auto labels = labels_of(r);
    // 49 is 26 top-level rows, 10 for the codex table and 13 for the variant. The count catches a
    // row lost from a map, which the loop alone would not notice. A new key in labels_of changes
    // it.
    EXPECT_EQ(labels.size(), 49u);
    for (const auto& [field, source] : labels) {
      EXPECT_EQ(source, field == "harnesses" ? "<absent>" : label) << field;
    }
  };
  expect_all(fold_config_layers({{"/lo", lower}, {"/hi", higher}}), "/hi");
  expect_all(fold_config_layers({{"/lo", lower}, {"/x", FileConfig{}}}), "/lo");
  // With no layer setting anything only the built-in defaults carry a label.
  for (const auto& [field, source] : labels_of(fold_config_layers({{"/x", FileConfig{}}}))) {
    // With no map entries and no harness tables, the rows left are plain settings, and these six
    // have a built-in value.
    const bool defaulted = field == "bypass" || field == "stream" ||
                           field == "server_overloaded_max_retries" || field == "run_mode" ||
                           field == "require_available" || field == "history";
    EXPECT_EQ(source, defaulted ? "default" : "<absent>") << field;
  }
}

TEST(LayerMerge, Rules) {
  // `all` and `harnesses` are one choice: making it by one of them in the higher layer drops the
  // other from the lower layer, so the two cannot end up in conflict across layers.
  FileConfig a = merged("harnesses = [\"claude-code\", \"codex\"]", "all = true");
  EXPECT_EQ(a.all, true);
  EXPECT_FALSE(a.harnesses.has_value());
  FileConfig b = merged("all = true", "harnesses = [\"codex\"]");
  EXPECT_FALSE(b.all.has_value());
  EXPECT_EQ(b.harnesses, StringList{"codex"});
  EXPECT_EQ(merged("exclude = [\"goose\"]", "exclude = [\"qwen\"]").exclude, StringList{"qwen"});
  // What counts is whether the higher layer sets a key, not whether the value is true or non-zero:
  // false and 0 win.
  EXPECT_EQ(merged("bypass = true\ntimeout = 9", "bypass = false\ntimeout = 0").bypass, false);
  EXPECT_EQ(merged("timeout = 9", "timeout = 0").timeout, 0u);
  // Maps join key by key: A stays, B changes from 2 to 3, C is added.
  EXPECT_EQ(merged("env = { A = \"1\", B = \"2\" }", "env = { B = \"3\", C = \"4\" }").env,
            (StringMap{{"A", "1"}, {"B", "3"}, {"C", "4"}}));
  EXPECT_EQ(merged("history_labels = { a = \"1\", b = \"2\" }", "history_labels = { b = \"3\" }")
                .history_labels,
            (HistoryLabels{{"a", "1"}, {"b", "3"}}));
  // `extends` is dropped from either side; the merged record carries no path.
  EXPECT_EQ(merged("extends = \"x.toml\"", "").extends, std::nullopt);
  EXPECT_EQ(merge_config_layer(FileConfig{}, read_ok("extends = \"x.toml\"")).extends,
            std::nullopt);
  // Hooks are replaced as a whole list, so the three lower entries give way to one.
  FileConfig hooks = merged(
      "[[hooks]]\ncommand = \"a\"\n[[hooks]]\ncommand = \"b\"\n"
      "[[hooks]]\ncommand = \"c\"",
      "[[hooks]]\ncommand = \"d\"");
  ASSERT_EQ(hooks.hooks->size(), 1u);
  EXPECT_EQ(hooks.hooks->front().command, "d");
}

TEST(LayerMerge, HarnessAndVariantTables) {
  FileConfig c = merged(
      "[harness.codex]\nmodel = \"m\"\nargs = [\"a\"]\nsettings = { a = 1, b = 2 }\n"
      "[harness.codex.variant.v]\nunset_env = [\"HOME\"]\nenv_from = { A = \"X\", B = \"Y\" }\n"
      "[harness.codex.variant.w]\nunset_env = [\"HOME\"]",
      "[harness.codex]\nreasoning = \"r\"\nsettings = { c = 3 }\n"
      "[harness.codex.variant.v]\nenv_from = { B = \"Z\" }\n"
      "[harness.codex.variant.w]\nunset_env = [\"TERM\"]\n[harness.qwen]\nmodel = \"q\"");
  const HarnessConfig& codex = c.harness["codex"];
  EXPECT_EQ(codex.model, "m");
  EXPECT_EQ(codex.args, StringList{"a"});
  EXPECT_EQ(codex.reasoning, "r");
  // `settings` is swapped whole instead of joined by key: a and b are gone and c is left.
  EXPECT_EQ(
      codex.settings,
      TomlAny{read_ok("[harness.codex]\nsettings = { c = 3 }").harness["codex"].settings->value});
  // Variant `v` has a higher table without `unset_env`, so HOME stays; in `w` the higher list
  // takes its place.
  EXPECT_EQ(codex.variant.at("v").unset_env, StringList{"HOME"});
  EXPECT_EQ(codex.variant.at("v").env_from, (StringMap{{"A", "X"}, {"B", "Z"}}));
  EXPECT_EQ(codex.variant.at("w").unset_env, StringList{"TERM"});
  EXPECT_EQ(c.harness["qwen"].model, "q");
}

TEST(ResolvedSettingsFold, DefaultsWithoutLayers) {
  ResolvedSettings r = fold_config_layers({});
  EXPECT_TRUE(r.sources.empty());
  EXPECT_TRUE(r.env.empty() && r.history_labels.empty() && r.harness.empty());
  EXPECT_EQ(r.bypass, sourced(false, "default"));
  EXPECT_EQ(r.stream, sourced(false, "default"));
  // The 32-bit type is spelled out because a plain 2 would make the helper deduce int.
  EXPECT_EQ(r.server_overloaded_max_retries, sourced(std::uint32_t{2}, "default"));
  EXPECT_EQ(r.run_mode, sourced(RunMode::Fallback, "default"));
  EXPECT_EQ(r.require_available, sourced(false, "default"));
  EXPECT_EQ(r.history, sourced(false, "default"));
  EXPECT_EQ(r.mode, Sourced<PermissionMode>{});
  EXPECT_EQ(r.all, Sourced<bool>{});
  EXPECT_EQ(r.schema_version, "0.11");
}

TEST(ResolvedSettingsFold, SelectionUnitAndLabels) {
  std::vector<ConfigLayer> layers = {{"/u.toml", read_ok("all = true\nbypass = false")},
                                     {"/p.toml", read_ok("harnesses = [\"codex\"]")}};
  ResolvedSettings r = fold_config_layers(layers);
  // The later layer chose by `harnesses`, so the earlier `all` loses both its value and its label.
  EXPECT_EQ(r.all, Sourced<bool>{});
  EXPECT_EQ(r.harnesses, sourced(StringList{"codex"}, "/p.toml"));
  // A value equal to the default still carries the file's label once a layer sets it.
  EXPECT_EQ(r.bypass, sourced(false, "/u.toml"));
  // Position decides, not the label: after the swap `/u.toml` is the higher layer and its `all`
  // wins.
  std::swap(layers[0], layers[1]);
  r = fold_config_layers(layers);
  EXPECT_EQ(r.all, sourced(true, "/u.toml"));
  EXPECT_EQ(r.harnesses, Sourced<StringList>{});
  // One layer may set `all = false` together with `harnesses`, and both are kept. `exclude = []`
  // in the second layer is a set value and clears the list below it.
  layers = {{"/a", read_ok("all = false\nharnesses = [\"qwen\"]\nexclude = [\"goose\"]")},
            {"/b", read_ok("exclude = []\nenv = { FOO = \"2\" }")},
            {"environment", read_ok("mode = \"plan\"")},
            {"/a", read_ok("env = {}")}};
  layers[0].config.env = {{"FOO", "1"}, {"BAR", "1"}};
  r = fold_config_layers(layers);
  EXPECT_EQ(r.all, sourced(false, "/a"));
  EXPECT_EQ(r.harnesses, sourced(StringList{"qwen"}, "/a"));
  EXPECT_EQ(r.exclude, sourced(StringList{}, "/b"));
  EXPECT_EQ(r.mode, sourced(PermissionMode::Plan, "environment"));
  EXPECT_EQ(r.env.at("FOO"), (SourcedText{"2", "/b"}));
  EXPECT_EQ(r.env.at("BAR"), (SourcedText{"1", "/a"}));
  // Layers are listed in order, with repeats and including the last one, which sets nothing.
  EXPECT_EQ(r.sources, (std::vector<std::string>{"/a", "/b", "environment", "/a"}));
}

TEST(ResolvedSettingsFold, HarnessTables) {
  std::vector<ConfigLayer> layers = {
      {"/1", read_ok("[harness.codex]\nmodel = \"m\"\nplugins = true\n"
                     "[harness.codex.variant.fast]\nunset_env = [\"HOME\"]\n"
                     "[harness.qwen]\nmodel = \"q\"\n[harness.qwen.variant.v]\n"
                     "[harness.Zed]\n")},
      {"/2", read_ok("[harness.codex]\nargs = [\"x\"]\n[harness.codex.variant.fast]\n"
                     "[harness.codex.variant.Fast]\nplugins = false")},
  };
  ResolvedSettings r = fold_config_layers(layers);
  std::vector<std::string> ids;
  for (const auto& [id, h] : r.harness) ids.push_back(id);
  // Ids come out in byte order, capitals first, and an empty table such as `Zed` still has an
  // entry.
  EXPECT_EQ(ids, (std::vector<std::string>{"Zed", "codex", "qwen"}));
  const ResolvedHarness& codex = r.harness.at("codex");
  EXPECT_EQ(codex.model, sourced(std::string("m"), "/1"));
  EXPECT_EQ(codex.args, sourced(StringList{"x"}, "/2"));
  EXPECT_EQ(codex.plugins, sourced(true, "/1"));
  const ResolvedVariant& fast = codex.variant.at("fast");
  // The variant sets no `plugins` and takes the harness's value with its label. `model` is not
  // passed down this way: it stays empty although the harness has `m`.
  EXPECT_EQ(fast.plugins, sourced(true, "/1"));
  EXPECT_EQ(fast.model, Sourced<std::string>{});
  // The last layer with the variant's table decides, even with an empty list.
  EXPECT_EQ(fast.unset_env, sourced(StringList{}, "/2"));
  EXPECT_EQ(codex.variant.at("Fast").plugins, sourced(false, "/2"));
  EXPECT_EQ(codex.variant.begin()->first, "Fast");
  // `qwen` gets no default for `plugins`, while `codex` with none set falls back to false, as
  // checked below.
  EXPECT_FALSE(r.harness.at("qwen").plugins.has_value());
  EXPECT_FALSE(r.harness.at("qwen").variant.at("v").plugins.has_value());
  ResolvedSettings plain = fold_config_layers({{"/1", read_ok("[harness.codex]\nmodel = \"m\"")}});
  EXPECT_EQ(plain.harness.at("codex").plugins, sourced(false, "default"));
  // The merge keeps the non-empty list where the fold takes the empty one.
  FileConfig merged = merge_config_layer(layers[0].config, layers[1].config);
  EXPECT_EQ(merged.harness["codex"].variant["fast"].unset_env, StringList{"HOME"});
}

}  // namespace
}  // namespace bridlewick
