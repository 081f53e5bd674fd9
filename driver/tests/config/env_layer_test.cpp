/*
 * Checks how environment variables become one configuration layer, feeding build_env_layer fixed
 * tables of names and values so that the real environment plays no part. A table goes through
 * env_of into the builder, which gives a refusal message, no layer, or a record of the keys that
 * were set. env_refusal keeps the message and env_layer keeps the record. The cases go from single
 * kinds of value to checks on the finished layer, then to the order of reading and the full set of
 * variables.
 */
#include "driver/domain/config/env_layer.hpp"

#include <gtest/gtest.h>

#include "driver/tests/config/config_test_support.hpp"

namespace bridlewick {
namespace {

using testing::env_of;
using Vars = std::map<std::string, std::string>;

std::string env_refusal(Vars vars) {
  auto layer = build_env_layer(env_of(std::move(vars)));
  return layer ? std::string() : layer.error();
}

// A refusal fails the test through EXPECT_TRUE and then looks like no layer. That check does not
// stop the caller, so a test may use `->` on the result just where at least one of its variables
// counts as set.
std::optional<FileConfig> env_layer(Vars vars) {
  auto layer = build_env_layer(env_of(std::move(vars)));
  EXPECT_TRUE(layer.has_value()) << (layer ? "" : layer.error());
  return layer ? *layer : std::nullopt;
}

TEST(EnvLayer, NothingSetGivesNoLayer) {
  EXPECT_EQ(env_layer({}), std::nullopt);
  // An empty value counts as unset, and a name outside the known ones is ignored, so neither is
  // enough to make a layer.
  EXPECT_EQ(env_layer({{"BRIDLEWICK_STREAM", ""}, {"OTHER", "1"}}), std::nullopt);
  // The byte 0xFF cannot occur in UTF-8; such a value is passed over like an unset one instead of
  // being refused.
  EXPECT_EQ(env_layer({{"BRIDLEWICK_MODEL", "\xff"}}), std::nullopt);
}

TEST(EnvLayer, Flags) {
  for (const char* word : {"TRUE", "True", "1", "true"}) {
    EXPECT_EQ(env_layer({{"BRIDLEWICK_BYPASS", word}})->bypass, true) << word;
  }
  for (const char* word : {"0", "FALSE"}) {
    auto layer = env_layer({{"BRIDLEWICK_BYPASS", word}});
    // A flag set to false still makes a layer: `bypass` then holds false, whereas an unset flag
    // holds nothing.
    ASSERT_TRUE(layer.has_value()) << word;
    EXPECT_EQ(layer->bypass, false);
  }
  EXPECT_EQ(env_refusal({{"BRIDLEWICK_BYPASS", " true"}}),
            "`BRIDLEWICK_BYPASS` must be `true` or `false`, got ` true`");
  EXPECT_EQ(env_refusal({{"BRIDLEWICK_STREAM", "yes"}}),
            "`BRIDLEWICK_STREAM` must be `true` or `false`, got `yes`");
}

TEST(EnvLayer, Lists) {
  // Entries are split at commas and trimmed, and empty ones are dropped: `claude-code, codex,,`
  // has four parts and leaves two.
  EXPECT_EQ(env_layer({{"BRIDLEWICK_HARNESSES", "claude-code, codex,,"}})->harnesses,
            (StringList{"claude-code", "codex"}));
  // A value with no entries left still sets the key, to an empty list. That differs from an empty
  // value, which leaves the key unset.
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
  // Nothing but digits may follow the one optional plus: no minus, space, unit or underscore. The
  // long number is 2^64, one past the largest 64-bit value, and overflow gives the same message as
  // bad text.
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
  // Words are matched with their case, so `Bypass` is not `bypass`.
  EXPECT_EQ(env_refusal({{"BRIDLEWICK_MODE", "Bypass"}}),
            "`BRIDLEWICK_MODE` must be one of read-only, plan, default, edit, auto, bypass, got "
            "`Bypass`");
  EXPECT_EQ(env_refusal({{"BRIDLEWICK_OUTPUT_FORMAT", "JSON"}}),
            "`BRIDLEWICK_OUTPUT_FORMAT` must be one of `text`, `json`, `stream-json`, got `JSON`");
  EXPECT_EQ(env_refusal({{"BRIDLEWICK_RUN_MODE", "serial"}}),
            "`BRIDLEWICK_RUN_MODE` must be one of `parallel`, `fallback`, got `serial`");
}

TEST(EnvLayer, HistoryLabels) {
  // Entries are trimmed, and a repeated key keeps its last value: `team=core` is replaced by
  // `team=infra`.
  EXPECT_EQ(env_layer({{"BRIDLEWICK_HISTORY_LABELS", "team=core, team=infra"}})->history_labels,
            (HistoryLabels{{"team", "infra"}}));
  // Unlike the lists above, an empty entry is an error here: the trailing comma leaves a label
  // with no text and no `=`.
  EXPECT_EQ(env_refusal({{"BRIDLEWICK_HISTORY_LABELS", "team=core,"}}),
            "invalid history label ``: expected KEY=VALUE");
}

TEST(EnvLayer, ValidationAndOrder) {
  // Both values are good by themselves and clash together. `all = false` beside `harnesses` is
  // accepted, as the test of the full set shows.
  EXPECT_EQ(env_refusal({{"BRIDLEWICK_ALL", "true"}, {"BRIDLEWICK_HARNESSES", "codex"}}),
            "`all = true` and `harnesses` are mutually exclusive");
  EXPECT_EQ(env_refusal({{"BRIDLEWICK_HARNESSES", "nope"}}),
            "unknown harness id `nope`. valid ids: claude-code, codex, opencode, goose, qwen, "
            "crush, copilot, cursor");
  // The first variable read hides the faults of later ones.
  EXPECT_EQ(env_refusal({{"BRIDLEWICK_ALL", "x"}, {"BRIDLEWICK_TIMEOUT", "y"}}),
            "`BRIDLEWICK_ALL` must be `true` or `false`, got `x`");
}

// Every variable that can be refused, in the order the layer reads them, with a value its
// reader refuses and the refusal. Setting all of them at once reports the first; dropping the
// first each time walks the whole order.
TEST(EnvLayer, EveryRefusalInReadOrder) {
  const std::string integer = "must be a non-negative integer, got `";
  // The order of this list is part of the expectation: a new variable that can be refused goes in
  // at the place where the layer reads it.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"BRIDLEWICK_ALL", "`BRIDLEWICK_ALL` must be `true` or `false`, got `x`"},
      {"BRIDLEWICK_BYPASS", "`BRIDLEWICK_BYPASS` must be `true` or `false`, got `x`"},
      {"BRIDLEWICK_MODE",
       "`BRIDLEWICK_MODE` must be one of read-only, plan, default, edit, auto, bypass, got `x`"},
      {"BRIDLEWICK_TIMEOUT", "`BRIDLEWICK_TIMEOUT` " + integer + "x`"},
      {"BRIDLEWICK_OUTPUT_FORMAT",
       "`BRIDLEWICK_OUTPUT_FORMAT` must be one of `text`, `json`, `stream-json`, got `x`"},
      {"BRIDLEWICK_STREAM", "`BRIDLEWICK_STREAM` must be `true` or `false`, got `x`"},
      {"BRIDLEWICK_SCHEMA_MAX_RETRIES", "`BRIDLEWICK_SCHEMA_MAX_RETRIES` " + integer + "x`"},
      {"BRIDLEWICK_SERVER_OVERLOADED_MAX_RETRIES",
       "`BRIDLEWICK_SERVER_OVERLOADED_MAX_RETRIES` " + integer + "x`"},
      {"BRIDLEWICK_MAX_PARALLEL", "`BRIDLEWICK_MAX_PARALLEL` " + integer + "x`"},
      {"BRIDLEWICK_RUN_MODE",
       "`BRIDLEWICK_RUN_MODE` must be one of `parallel`, `fallback`, got `x`"},
      {"BRIDLEWICK_REQUIRE_AVAILABLE",
       "`BRIDLEWICK_REQUIRE_AVAILABLE` must be `true` or `false`, got `x`"},
      {"BRIDLEWICK_HISTORY", "`BRIDLEWICK_HISTORY` must be `true` or `false`, got `x`"},
      {"BRIDLEWICK_HISTORY_LABELS", "invalid history label `x`: expected KEY=VALUE"},
  };
  // Round 0 sets all 13 variables and expects the refusal for BRIDLEWICK_ALL; the last round sets
  // BRIDLEWICK_HISTORY_LABELS alone.
  for (std::size_t first = 0; first < refusals.size(); ++first) {
    Vars vars;
    // Vars sorts by name, so the order of insertion has no effect; the message reported depends on
    // the builder's own order.
    for (std::size_t i = first; i < refusals.size(); ++i) vars[refusals[i].first] = "x";
    EXPECT_EQ(env_refusal(vars), refusals[first].second) << refusals[first].first;
  }
  EXPECT_EQ(env_refusal({{"BRIDLEWICK_MAX_PARALLEL", "18446744073709551616"}}),
            "`BRIDLEWICK_MAX_PARALLEL` " + integer + "18446744073709551616`");
  EXPECT_EQ(env_refusal({{"BRIDLEWICK_SERVER_OVERLOADED_MAX_RETRIES", "4294967296"}}),
            "`BRIDLEWICK_SERVER_OVERLOADED_MAX_RETRIES` " + integer + "4294967296`");
  // Validation of the finished layer: selections only, since it sets no tables.
  EXPECT_EQ(env_refusal({{"BRIDLEWICK_EXCLUDE", "codex, Goose"}}),
            "unknown harness id `Goose`. valid ids: claude-code, codex, opencode, goose, qwen, "
            "crush, copilot, cursor");
  EXPECT_EQ(env_refusal({{"BRIDLEWICK_HARNESSES", "codex:"}}),
            "invalid harness variant name ``; expected [A-Za-z0-9][A-Za-z0-9_-]{0,63}");
  EXPECT_EQ(env_refusal({{"BRIDLEWICK_EXCLUDE", "codex:a b"}}),
            "invalid harness variant name `a b`; expected [A-Za-z0-9][A-Za-z0-9_-]{0,63}");
}

// Each of the 22 variables sets its own key.
TEST(EnvLayer, EveryVariableSetsItsKey) {
  // `all` is false because true would clash with `harnesses`. The flags use different accepted
  // spellings, and the four integers differ from one another so that keys filled from the wrong
  // variable do not look alike.
  const auto layer = env_layer({{"BRIDLEWICK_ALL", "false"},
                                {"BRIDLEWICK_HARNESSES", "codex"},
                                {"BRIDLEWICK_EXCLUDE", "goose"},
                                {"BRIDLEWICK_MODEL", "m"},
                                {"BRIDLEWICK_MODELS", "a,b"},
                                {"BRIDLEWICK_SYSTEM", "s"},
                                {"BRIDLEWICK_REASONING", "high"},
                                {"BRIDLEWICK_BYPASS", "1"},
                                {"BRIDLEWICK_MODE", "plan"},
                                {"BRIDLEWICK_TIMEOUT", "5"},
                                {"BRIDLEWICK_OUTPUT_FORMAT", "stream-json"},
                                {"BRIDLEWICK_STREAM", "true"},
                                {"BRIDLEWICK_SCHEMA_FILE", "schema.json"},
                                {"BRIDLEWICK_SCHEMA_MAX_RETRIES", "3"},
                                {"BRIDLEWICK_SERVER_OVERLOADED_MAX_RETRIES", "4"},
                                {"BRIDLEWICK_MAX_PARALLEL", "6"},
                                {"BRIDLEWICK_RUN_MODE", "parallel"},
                                {"BRIDLEWICK_REQUIRE_AVAILABLE", "0"},
                                {"BRIDLEWICK_HISTORY", "TRUE"},
                                {"BRIDLEWICK_HISTORY_DIR", "/h"},
                                {"BRIDLEWICK_HISTORY_POINTER_FILE", "/p"},
                                {"BRIDLEWICK_HISTORY_LABELS", "team=core"}});
  ASSERT_TRUE(layer.has_value());
  // The keys left at their defaults are the six without a variable: `extends`, `allowed_tools`,
  // `denied_tools`, `hooks`, `env` and `harness`.
  FileConfig expected;
  expected.all = false;
  expected.harnesses = StringList{"codex"};
  expected.exclude = StringList{"goose"};
  expected.model = "m";
  expected.models = StringList{"a", "b"};
  expected.system = "s";
  expected.reasoning = "high";
  expected.bypass = true;
  expected.mode = PermissionMode::Plan;
  expected.timeout = 5;
  expected.output_format = OutputFormat::StreamJson;
  expected.stream = true;
  expected.schema_file = "schema.json";
  expected.schema_max_retries = 3;
  expected.server_overloaded_max_retries = 4;
  expected.max_parallel = 6;
  expected.run_mode = RunMode::Parallel;
  expected.require_available = false;
  expected.history = true;
  expected.history_dir = "/h";
  expected.history_pointer_file = "/p";
  expected.history_labels = HistoryLabels{{"team", "core"}};
  EXPECT_TRUE(file_config_is_empty(*layer, expected));
}

}  // namespace
}  // namespace bridlewick
