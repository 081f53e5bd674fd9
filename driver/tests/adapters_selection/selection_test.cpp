// Identity settings, harness selection with its refusals, binary resolution and the
// environment a configuration gives an identity's children.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/testing/temp_dir.hpp"
#include "base/toml/toml_parser.hpp"
#include "driver/domain/adapters/selection/harness_selection.hpp"
#include "driver/domain/adapters/selection/identity_settings.hpp"
#include "driver/domain/config/file_config_reader.hpp"
#include "driver/domain/harness/harness_registry.hpp"
#include "driver/io/adapters/harness_binary.hpp"
#include "driver/io/adapters/harness_env.hpp"

namespace bridlewick {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

// Turns TOML text into settings in two steps, parsing and then reading the root table. If the
// second step refuses the table, its message is printed and an empty configuration returned, so
// the calling test goes on and is marked as failed.
FileConfig config_of(std::string_view toml) {
  auto document = base::parse_toml(toml);
  EXPECT_TRUE(document.has_value());
  auto config = file_config_from_table(document->root);
  EXPECT_TRUE(config.has_value()) << (config ? "" : config.error().message);
  return config ? *config : FileConfig{};
}

// Builds an environment for the code under test from a map, so that the variables of the real
// process play no part. A name missing from the map gives nullopt, which stays distinct from a
// variable set to an empty text.
EnvSource env_of(std::map<std::string, std::string> vars) {
  // The map is moved into the function object, which therefore stays usable after env_of returns.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Each level leaves out something, so that lookups must fall through: "fast" sets no bin, "plain"
// sets nothing, and reasoning exists only at the top. There is no goose table, so goose shows the
// top-level values. The HarnessEnv test appends further tables to this text.
const char* kConfig = R"(
model = "top"
reasoning = "low"
[env]
B = "top-b"
A = "top-a"
[harness.codex]
model = "codex-model"
args = ["--h"]
plugins = true
bin = "/opt/codex"
[harness.codex.env]
C = "harness"
[harness.codex.variant.fast]
model = "fast-model"
args = []
plugins = false
[harness.codex.variant.plain]
[harness.claude-code.variant.work]
bin = "/opt/claude-work"
)";

TEST(IdentitySettings, VariantThenHarnessThenTopLevel) {
  FileConfig config = config_of(kConfig);
  EXPECT_EQ(lookup_identity_model(config, "codex"), "codex-model");
  EXPECT_EQ(lookup_identity_model(config, "codex:fast"), "fast-model");
  // An empty variant table is declared but sets nothing, so the harness value applies.
  EXPECT_EQ(lookup_identity_model(config, "codex:plain"), "codex-model");
  // Lookups do not refuse an undeclared variant, they just fall back to the harness. Refusing it
  // is left to check_declared_variants.
  EXPECT_EQ(lookup_identity_model(config, "codex:undeclared"), "codex-model");
  EXPECT_EQ(lookup_identity_model(config, "goose"), "top");
  // Neither the variant nor the harness sets reasoning, so the lookup reaches the top level.
  EXPECT_EQ(lookup_identity_reasoning(config, "codex:fast"), "low");
  EXPECT_EQ(lookup_identity_args(config, "codex"), Words{"--h"});
  EXPECT_EQ(lookup_identity_args(config, "codex:fast"), Words{});  // replaces, not appends
  EXPECT_TRUE(lookup_identity_plugins(config, "codex"));
  // A false in the variant is a value that was set, so it wins over the true of the harness.
  EXPECT_FALSE(lookup_identity_plugins(config, "codex:fast"));
  EXPECT_EQ(lookup_identity_bin(config, "codex:plain"), "/opt/codex");
  EXPECT_EQ(lookup_identity_bin(config, "goose"), std::nullopt);  // never the top level
  // Only variants have settings here. The bare id gives null although [harness.codex] exists.
  EXPECT_EQ(find_identity_settings(config, "codex"), nullptr);
  // Declared without any keys still counts as declared.
  EXPECT_NE(find_identity_settings(config, "codex:plain"), nullptr);
  EXPECT_EQ(lookup_identity_descriptor("codex:fast").id, "codex");
}

struct SelectionRow {
  const char* name;
  bool all;
  Words harnesses;
  Words exclude;
  Words identities;  // empty: an error is expected
  // The loop decides by this field: a text here means that the selection must be refused with
  // exactly this message.
  std::string error;
};

TEST(HarnessSelection, SelectionAndRefusals) {
  // Taken from the registry, so the expected messages follow it. The ids written out in the rows
  // do not, and a harness added to the registry needs a change there.
  const std::string ids = list_harness_ids();
  // With --all, an exclusion takes out the bare id it names; excluding codex:fast removes nothing
  // because --all yields bare ids only. Identities named explicitly are kept even when excluded:
  // the row with codex and codex:fast excludes codex and still expects both. Duplicates keep their
  // first place, so codex, claude-code, codex becomes codex, claude-code. Ids are case-sensitive,
  // and the refusal quotes "Codex:fast" in full.
  const SelectionRow rows[] = {
      {"all minus all eight",
       true,
       {},
       {"claude-code", "codex", "opencode", "goose", "qwen", "crush", "copilot", "cursor"},
       {},
       "no harness selected: pass --all or --harness <id>, or set `all`/`harnesses` in "
       "bridlewick.toml (harness ids: " +
           ids + ")"},
      {"all minus seven",
       true,
       {},
       {"claude-code", "codex", "opencode", "goose", "qwen", "crush", "copilot"},
       {"cursor"},
       ""},
      {"all; a variant exclusion removes nothing",
       true,
       {},
       {"codex:fast"},
       {"claude-code", "codex", "opencode", "goose", "qwen", "crush", "copilot", "cursor"},
       ""},
      {"unknown exclusion", true, {}, {"nope"}, {}, "unknown harness id `nope`. valid ids: " + ids},
      {"unknown base quoted with its variant",
       false,
       {"Codex:fast"},
       {},
       {},
       "unknown harness id `Codex:fast`. valid ids: " + ids},
      {"dedupe", false, {"codex", "claude-code", "codex"}, {}, {"codex", "claude-code"}, ""},
      {"variant is another identity",
       false,
       {"codex", "codex:fast"},
       {"codex"},
       {"codex", "codex:fast"},
       ""},
      {"empty",
       false,
       {},
       {},
       {},
       "no harness selected: pass --all or --harness <id>, or set `all`/`harnesses` in "
       "bridlewick.toml (harness ids: " +
           ids + ")"},
  };
  for (const SelectionRow& row : rows) {
    SCOPED_TRACE(row.name);
    auto selection = resolve_selection(row.all, row.harnesses, row.exclude);
    if (!row.error.empty()) {
      ASSERT_FALSE(selection.has_value());
      EXPECT_EQ(fmt_driver_error(selection.error()), row.error);
      continue;
    }
    ASSERT_TRUE(selection.has_value());
    EXPECT_EQ(selection->identities, row.identities);
    // There is one descriptor for each identity, not for each harness, so codex and codex:fast
    // together need two.
    ASSERT_EQ(selection->descriptors.size(), row.identities.size());
  }
  FileConfig config = config_of(kConfig);
  EXPECT_TRUE(check_declared_variants(config, {"codex:fast"}, {"codex:plain"}).has_value());
  // Both lists are checked: the first holds a valid id, and the undeclared variant in the second
  // is enough for a refusal.
  auto refused = check_declared_variants(config, {"codex"}, {"codex:nope"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(
      fmt_driver_error(refused.error()),
      "unknown harness variant `codex:nope`; declare it under `[harness.codex.variant.nope]`");
  EXPECT_EQ(dedupe_identities({"claude-code", "codex", "claude-code"}),
            (Words{"claude-code", "codex"}));
  // Given models are combined with every identity, with the identity changing slowest, so two of
  // each make four pairs.
  EXPECT_EQ(pair_identities_with_models(config, {"a", "b"}, {"m1", "m2"}),
            (std::vector<IdentityModel>{{"a", "m1"}, {"a", "m2"}, {"b", "m1"}, {"b", "m2"}}));
  // Without given models each identity gets one pair with its configured model: the variant's own
  // for codex:fast, the top-level one for goose.
  EXPECT_EQ(pair_identities_with_models(config, {"codex:fast", "goose"}, {}),
            (std::vector<IdentityModel>{{"codex:fast", "fast-model"}, {"goose", "top"}}));
}

// Writes a small script and then sets its mode explicitly, since the mode of a new file depends on
// the umask. Passing 0644 gives a file that exists but cannot be run.
void make_executable(const fs::path& path, int mode = 0755) {
  ::base::testing::write_file_text(path, "#!/bin/sh\n");
  ::chmod(path.c_str(), mode);
}

TEST(HarnessBinary, OrderOfSourcesAndPathSearch) {
  ::base::testing::TempDir scratch;
  const fs::path home = scratch.path() / "home";
  make_executable(home / "bin" / "claude");
  make_executable(scratch.path() / "other" / "claude");
  make_executable(scratch.path() / "plain" / "codex", 0644);  // not executable
  // The command name differs from the id: this harness is claude-code, and the file searched for
  // is claude.
  const HarnessDescriptor& claude = *find_harness_descriptor("claude-code");
  // Serves as both the override map and the configured map wherever neither should have a say.
  BinaryMap none;

  // A leading "~" is the home directory; a file that is not executable is passed over.
  auto env =
      env_of({{"PATH", (scratch.path() / "plain").string() + ":~/bin"}, {"HOME", home.string()}});
  BinaryResolution found = find_on_path(claude, "claude-code", none, none, env);
  EXPECT_EQ(found, (BinaryResolution{"claude", home / "bin" / "claude", true}));
  // What was not found says why: the file of that name that may not be run, no PATH at all.
  const BinaryResolution codex =
      find_on_path(*find_harness_descriptor("codex"), "codex", none, none, env);
  // The only codex file is in the first PATH directory and has mode 0644, so it is passed over,
  // and the text names it.
  EXPECT_FALSE(codex.found);
  EXPECT_EQ(binary_absence_text(codex), "`codex` not found on PATH: `" +
                                            (scratch.path() / "plain" / "codex").string() +
                                            "` is there but is not executable");
  const BinaryResolution no_path = find_on_path(claude, "claude-code", none, none, env_of({}));
  EXPECT_FALSE(no_path.found);
  EXPECT_EQ(binary_absence_text(no_path), "`claude` not found: PATH is not set");
  EXPECT_EQ(binary_absence_text(find_on_path(claude, "claude-code", none, none,
                                             env_of({{"PATH", "/nonexistent"}}))),
            "`claude` not found on PATH");

  // An empty PATH entry is the current directory.
  fs::path previous = fs::current_path();
  // The current directory belongs to the whole process, so it is saved above and must be put back
  // before other tests run and the temporary directory is removed.
  fs::current_path(scratch.path() / "other");
  // After the missing directory, the two colons leave empty entries, and these lead to ./claude in
  // "other".
  BinaryResolution here =
      find_on_path(claude, "claude-code", none, none, env_of({{"PATH", "/nonexistent::"}}));
  EXPECT_TRUE(here.found);
  EXPECT_EQ(here.path, fs::path(".") / "claude");
  // A text with a directory part is resolved against the current directory, never on PATH.
  BinaryMap relative = {{"claude-code", "./claude"}};
  // It resolves with no PATH set at all. The "./" stays in the expected path because paths are
  // compared as written, without normalising.
  EXPECT_EQ(find_on_path(claude, "claude-code", relative, none, env_of({})).path,
            scratch.path() / "other" / "./claude");
  fs::current_path(previous);

  // Override, then variable (identity before base id), then configured, then the registry.
  auto vars = env_of({{"BRIDLEWICK_BIN_CLAUDE_CODE_WORK", "/v/work"},
                      {"BRIDLEWICK_BIN_CLAUDE_CODE", "/v/base"},
                      {"PATH", ""}});
  // This override is keyed by the base id and the configured entry by the variant, so the checks
  // below show which of the two reaches which identity.
  BinaryMap overrides = {{"claude-code", "/o/base"}};
  BinaryMap configured = {{"claude-code:work", "/c/work"}};
  // An override for the base id applies to the variant too and beats even the variable named after
  // the variant.
  EXPECT_EQ(find_on_path(claude, "claude-code:work", overrides, configured, vars).binary,
            "/o/base");
  EXPECT_EQ(find_on_path(claude, "claude-code:work", none, configured, vars).binary, "/v/work");
  // Nothing is set for the variant "home", so the variable of its base id is used.
  EXPECT_EQ(find_on_path(claude, "claude-code:home", none, configured, vars).binary, "/v/base");
  auto empty_var = env_of({{"BRIDLEWICK_BIN_CLAUDE_CODE_WORK", ""}});
  // A variable set to an empty text counts as not set, and the configured value takes its place.
  EXPECT_EQ(find_on_path(claude, "claude-code:work", none, configured, empty_var).binary,
            "/c/work");
  // A value configured for a variant does not reach the base id, so the name from the registry
  // remains.
  EXPECT_EQ(find_on_path(claude, "claude-code", none, configured, empty_var).binary, "claude");
  // The identity is put in upper case, and both ":" and "-" become "_".
  EXPECT_EQ(binary_override_variable("cursor:my-v_1"), "BRIDLEWICK_BIN_CURSOR_MY_V_1");
}

TEST(HarnessEnv, LayersFileAndIndirections) {
  ::base::testing::TempDir scratch;
  ::base::testing::write_file_text(scratch.path() / "vars.env",
                                   "# comment\n   \nexport=1\r\nX= spaced\nY=a=b\n");
  ::chmod((scratch.path() / "vars.env").c_str(), 0600);
  // Adds a goose variant that uses all three of its own sources: a file, a table of values, and
  // names to be read from the parent environment.
  std::string toml = std::string(kConfig) +
                     "[harness.goose.variant.v]\nenv_file = \"vars.env\"\n"
                     "[harness.goose.variant.v.env]\nZ = \"z\"\n"
                     "[harness.goose.variant.v.env_from]\nTOKEN = \"SRC\"\nWHERE = \"DIR\"\n";
  FileConfig config = config_of(toml);
  auto env = env_of({{"SRC", "secret"}, {"DIR", "/does/not/exist"}});
  // The relative env_file is looked up in the directory passed here.
  auto pairs = resolve_variant_env(config, "goose:v", scratch.path(), env);
  ASSERT_TRUE(pairs.has_value()) << fmt_driver_error(pairs.error());
  // The order is the inherited table, the file in line order, the variant's own table, then the
  // indirections. A precedes B although the configuration writes B first. From the file, comment
  // and blank lines are dropped, the carriage return after "export=1" is removed, the space in "
  // spaced" is kept, and "Y=a=b" is split at its first "=".
  EXPECT_EQ(*pairs, (EnvPairs{{"A", "top-a"},
                              {"B", "top-b"},
                              {"export", "1"},
                              {"X", " spaced"},
                              {"Y", "a=b"},
                              {"Z", "z"},
                              {"TOKEN", "secret"},
                              {"WHERE", "/does/not/exist"}}));
  // A bare harness gets the top-level and harness tables merged, and nothing from any variant.
  EXPECT_EQ(*resolve_variant_env(config, "codex", scratch.path(), env),
            (EnvPairs{{"A", "top-a"}, {"B", "top-b"}, {"C", "harness"}}));
  // A separate check from resolving, which accepted the same path above. It reports the variable,
  // the parent variable it came from, and the path that does not exist.
  EXPECT_EQ(find_missing_env_from_path(config, "goose:v", env),
            (MissingEnvFromPath{"WHERE", "DIR", "/does/not/exist"}));

  // DIR is set this time and SRC is not. One unset indirection refuses the whole environment, and
  // the message names the parent variable, not TOKEN.
  auto unset = resolve_variant_env(config, "goose:v", scratch.path(), env_of({{"DIR", "/"}}));
  ASSERT_FALSE(unset.has_value());
  EXPECT_EQ(fmt_driver_error(unset.error()),
            "variant environment indirection `SRC` is not set in the parent process");

  ::chmod((scratch.path() / "vars.env").c_str(), 0640);
  // The content is unchanged and was accepted before; the read bit for the group alone causes the
  // refusal.
  auto mode = resolve_variant_env(config, "goose:v", scratch.path(), env);
  ASSERT_FALSE(mode.has_value());
  EXPECT_NE(fmt_driver_error(mode.error()).find("mode 0600 or stricter"), std::string::npos);

  ::base::testing::write_file_text(scratch.path() / "vars.env", "# one\nBAD =x\n");
  ::chmod((scratch.path() / "vars.env").c_str(), 0400);
  auto line = resolve_variant_env(config, "goose:v", scratch.path(), env);
  ASSERT_FALSE(line.has_value());
  EXPECT_EQ(fmt_driver_error(line.error()), "invalid line 2 in variant environment file `" +
                                                (scratch.path() / "vars.env").string() +
                                                "`; expected KEY=VALUE");

  // An empty value is allowed, and only the first "=" separates, so "B=c=d" gives the value "c=d".
  EXPECT_EQ(*parse_env_pairs({"A=", "B=c=d"}), (EnvPairs{{"A", ""}, {"B", "c=d"}}));
  for (const char* bad : {"=x", "noequals"}) {
    // One bad entry refuses the whole list, even after a valid one: an empty key in the first
    // case, a missing "=" in the second.
    auto refused = parse_env_pairs({"OK=1", bad});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(fmt_driver_error(refused.error()),
              std::string("invalid --env `") + bad + "`: expected the form KEY=VALUE");
  }
}

}  // namespace
}  // namespace bridlewick
