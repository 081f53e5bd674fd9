#include "domain/config/env_layer.hpp"

#include <gtest/gtest.h>

#include "config_test_support.hpp"

namespace bridlewick {
namespace {

using testing::env_of;
using Vars = std::map<std::string, std::string>;

std::string env_refusal(Vars vars) {
  auto layer = build_env_layer(env_of(std::move(vars)));
  return layer ? std::string() : layer.error();
}

std::optional<FileConfig> env_layer(Vars vars) {
  auto layer = build_env_layer(env_of(std::move(vars)));
  EXPECT_TRUE(layer.has_value()) << (layer ? "" : layer.error());
  return layer ? *layer : std::nullopt;
}

TEST(EnvLayer, NothingSetGivesNoLayer) {
  EXPECT_EQ(env_layer({}), std::nullopt);
  EXPECT_EQ(env_layer({{"BRIDLEWICK_STREAM", ""}, {"OTHER", "1"}}), std::nullopt);
  EXPECT_EQ(env_layer({{"BRIDLEWICK_MODEL", "\xff"}}), std::nullopt);
}

TEST(EnvLayer, Flags) {
  for (const char* word : {"TRUE", "True", "1", "true"}) {
    EXPECT_EQ(env_layer({{"BRIDLEWICK_BYPASS", word}})->bypass, true) << word;
  }
  for (const char* word : {"0", "FALSE"}) {
    auto layer = env_layer({{"BRIDLEWICK_BYPASS", word}});
    ASSERT_TRUE(layer.has_value()) << word;
    EXPECT_EQ(layer->bypass, false);
  }
  EXPECT_EQ(env_refusal({{"BRIDLEWICK_BYPASS", " true"}}),
            "`BRIDLEWICK_BYPASS` must be `true` or `false`, got ` true`");
  EXPECT_EQ(env_refusal({{"BRIDLEWICK_STREAM", "yes"}}),
            "`BRIDLEWICK_STREAM` must be `true` or `false`, got `yes`");
}

TEST(EnvLayer, Lists) {
  EXPECT_EQ(env_layer({{"BRIDLEWICK_HARNESSES", "claude-code, codex,,"}})->harnesses,
            (StringList{"claude-code", "codex"}));
  EXPECT_EQ(env_layer({{"BRIDLEWICK_HARNESSES", ","}})->harnesses, StringList{});
  EXPECT_EQ(env_layer({{"BRIDLEWICK_MODELS", " "}})->models, StringList{});
  EXPECT_EQ(env_layer({{"BRIDLEWICK_MODEL", " m "}})->model, " m ");
}

TEST(EnvLayer, Integers) {
  EXPECT_EQ(env_layer({{"BRIDLEWICK_TIMEOUT", "+30"}})->timeout, 30u);
  EXPECT_EQ(env_layer({{"BRIDLEWICK_SCHEMA_MAX_RETRIES", "4294967295"}})->schema_max_retries,
            4294967295u);
  EXPECT_EQ(env_layer({{"BRIDLEWICK_MAX_PARALLEL", "18446744073709551615"}})->max_parallel,
            18446744073709551615ull);
  for (const char* bad : {"-1", " 30", "30s", "+", "18446744073709551616", "1_0", "++1"}) {
    EXPECT_EQ(
        env_refusal({{"BRIDLEWICK_TIMEOUT", bad}}),
        "`BRIDLEWICK_TIMEOUT` must be a non-negative integer, got `" + std::string(bad) + "`");
  }
  EXPECT_EQ(env_refusal({{"BRIDLEWICK_SCHEMA_MAX_RETRIES", "4294967296"}}),
            "`BRIDLEWICK_SCHEMA_MAX_RETRIES` must be a non-negative integer, got `4294967296`");
}

TEST(EnvLayer, Words) {
  EXPECT_EQ(env_layer({{"BRIDLEWICK_MODE", "read-only"}})->mode, PermissionMode::ReadOnly);
  EXPECT_EQ(env_refusal({{"BRIDLEWICK_MODE", "Bypass"}}),
            "`BRIDLEWICK_MODE` must be one of read-only, plan, default, edit, auto, bypass, got "
            "`Bypass`");
  EXPECT_EQ(env_refusal({{"BRIDLEWICK_OUTPUT_FORMAT", "JSON"}}),
            "`BRIDLEWICK_OUTPUT_FORMAT` must be one of `text`, `json`, `stream-json`, got `JSON`");
  EXPECT_EQ(env_refusal({{"BRIDLEWICK_RUN_MODE", "serial"}}),
            "`BRIDLEWICK_RUN_MODE` must be one of `parallel`, `fallback`, got `serial`");
}

TEST(EnvLayer, HistoryLabels) {
  EXPECT_EQ(env_layer({{"BRIDLEWICK_HISTORY_LABELS", "team=core, team=infra"}})->history_labels,
            (HistoryLabels{{"team", "infra"}}));
  EXPECT_EQ(env_refusal({{"BRIDLEWICK_HISTORY_LABELS", "team=core,"}}),
            "invalid history label ``: expected KEY=VALUE");
}

TEST(EnvLayer, ValidationAndOrder) {
  EXPECT_EQ(env_refusal({{"BRIDLEWICK_ALL", "true"}, {"BRIDLEWICK_HARNESSES", "codex"}}),
            "`all = true` and `harnesses` are mutually exclusive");
  EXPECT_EQ(env_refusal({{"BRIDLEWICK_HARNESSES", "nope"}}),
            "unknown harness id `nope`. valid ids: claude-code, codex, opencode, goose, qwen, "
            "crush, copilot, cursor");
  // The first variable read hides the faults of later ones.
  EXPECT_EQ(env_refusal({{"BRIDLEWICK_ALL", "x"}, {"BRIDLEWICK_TIMEOUT", "y"}}),
            "`BRIDLEWICK_ALL` must be `true` or `false`, got `x`");
}

}  // namespace
}  // namespace bridlewick
