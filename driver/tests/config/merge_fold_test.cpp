#include <gtest/gtest.h>

#include "config_test_support.hpp"
#include "domain/config/config_merge.hpp"
#include "domain/config/resolved_settings.hpp"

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

TEST(LayerMerge, Rules) {
  FileConfig a = merged("harnesses = [\"claude-code\", \"codex\"]", "all = true");
  EXPECT_EQ(a.all, true);
  EXPECT_FALSE(a.harnesses.has_value());
  FileConfig b = merged("all = true", "harnesses = [\"codex\"]");
  EXPECT_FALSE(b.all.has_value());
  EXPECT_EQ(b.harnesses, StringList{"codex"});
  EXPECT_EQ(merged("exclude = [\"goose\"]", "exclude = [\"qwen\"]").exclude, StringList{"qwen"});
  EXPECT_EQ(merged("bypass = true\ntimeout = 9", "bypass = false\ntimeout = 0").bypass, false);
  EXPECT_EQ(merged("timeout = 9", "timeout = 0").timeout, 0u);
  EXPECT_EQ(merged("env = { A = \"1\", B = \"2\" }", "env = { B = \"3\", C = \"4\" }").env,
            (StringMap{{"A", "1"}, {"B", "3"}, {"C", "4"}}));
  EXPECT_EQ(merged("history_labels = { a = \"1\", b = \"2\" }", "history_labels = { b = \"3\" }")
                .history_labels,
            (HistoryLabels{{"a", "1"}, {"b", "3"}}));
  EXPECT_EQ(merged("extends = \"x.toml\"", "").extends, std::nullopt);
  EXPECT_EQ(merge_config_layer(FileConfig{}, read_ok("extends = \"x.toml\"")).extends,
            std::nullopt);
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
  EXPECT_EQ(
      codex.settings,
      TomlAny{read_ok("[harness.codex]\nsettings = { c = 3 }").harness["codex"].settings->value});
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
  EXPECT_EQ(r.all, Sourced<bool>{});
  EXPECT_EQ(r.harnesses, sourced(StringList{"codex"}, "/p.toml"));
  EXPECT_EQ(r.bypass, sourced(false, "/u.toml"));
  std::swap(layers[0], layers[1]);
  r = fold_config_layers(layers);
  EXPECT_EQ(r.all, sourced(true, "/u.toml"));
  EXPECT_EQ(r.harnesses, Sourced<StringList>{});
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
  EXPECT_EQ(ids, (std::vector<std::string>{"Zed", "codex", "qwen"}));
  const ResolvedHarness& codex = r.harness.at("codex");
  EXPECT_EQ(codex.model, sourced(std::string("m"), "/1"));
  EXPECT_EQ(codex.args, sourced(StringList{"x"}, "/2"));
  EXPECT_EQ(codex.plugins, sourced(true, "/1"));
  const ResolvedVariant& fast = codex.variant.at("fast");
  EXPECT_EQ(fast.plugins, sourced(true, "/1"));
  EXPECT_EQ(fast.model, Sourced<std::string>{});
  // The last layer with the variant's table decides, even with an empty list.
  EXPECT_EQ(fast.unset_env, sourced(StringList{}, "/2"));
  EXPECT_EQ(codex.variant.at("Fast").plugins, sourced(false, "/2"));
  EXPECT_EQ(codex.variant.begin()->first, "Fast");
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
