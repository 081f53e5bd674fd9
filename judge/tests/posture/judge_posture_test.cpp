/*
 * Checks how a judge's configuration layers become one mode with a known source, and what that
 * mode decides: whether a turn keeps events and whether a panel is refused. The fixture writes one
 * small file per mode. harness() reads a given list of files, judge_posture() first puts the
 * defaults file in front, and panel() takes YAML through parsing and resolving to
 * check_panel_postures(). Environment changes build up within a test, so the order of its steps
 * matters.
 */
#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "judge/posture/config_validation.hpp"
#include "judge/posture/judge_defaults.hpp"
#include "judge/posture/judge_posture.hpp"
#include "judge/posture/panel_postures.hpp"
#include "judge/provider/provider_tree.hpp"
#include "judge/testing/current_dir.hpp"
#include "judge/testing/test_environment.hpp"

namespace vantorel {
namespace {

using base::testing::TempDir;
using base::testing::write_file_text;
namespace fs = std::filesystem;

class Postures : public ::testing::Test {
 protected:
  Postures() : environment_({{"XDG_RUNTIME_DIR", (scratch_.path() / "run").string()}}) {
    // Each file holds a single setting, so a posture's source points to the one file that decided
    // it. `missing.toml`, used below, is deliberately not among them.
    write_file_text(path("edit.toml"), "mode = \"edit\"\n");
    write_file_text(path("plan.toml"), "mode = \"plan\"\n");
    write_file_text(path("bypass.toml"), "bypass = true\n");
    write_file_text(path("no-bypass.toml"), "bypass = false\n");
    write_file_text(path("broken.toml"), "mode = \"sideways\"\n");
  }

  std::string path(std::string_view name) const { return (scratch_.path() / name).string(); }
  // Gives the path without creating the file. A test that reads it through harness() has to call
  // ensure_judge_defaults() first, while judge_posture() writes it by itself.
  std::string defaults() const {
    return (scratch_.path() / "run" / "vantorel" / "judge-defaults-v1.toml").string();
  }

  std::expected<HarnessPosture, ProviderError> harness(std::vector<std::string> files) {
    return read_judge_harness_config(files, scratch_.path(), environment_.env());
  }

  // The display of the panel check's refusal of a split over these judge entries, or "".
  std::string panel(std::string_view judges, std::string_view extra = "") {
    // `extra` lands inside the braces of the split, after the judges, so it has to begin with a
    // comma, as in ", allow_writable_judges: true".
    auto config = parse_judge_config("task: t\nprovider: {kind: split, skill: {}, judges: " +
                                     std::string(judges) + std::string(extra) + "}\n");
    // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
    // function that returns a string.
    EXPECT_TRUE(config);
    auto resolved = resolve_provider_config(config->provider, ProviderPosition::top_level);
    EXPECT_TRUE(resolved) << resolved.error();
    auto checked = check_panel_postures(*resolved, scratch_.path(), environment_.env());
    return checked ? std::string() : fmt_engine_error(checked.error());
  }

  // `count` is the size of the panel that holds the judge, not the number of writable judges;
  // `source` is the layer that set the mode, either a path, "environment" or "default".
  static std::string writable(std::string_view label, std::string_view mode,
                              std::string_view source, int count) {
    return "config error: judge `" + std::string(label) + "` runs in the writable `" +
           std::string(mode) + "` mode (set by `" + std::string(source) + "`) in a panel of " +
           std::to_string(count) +
           " judges: panel judges run at the same time against one worktree, so a judge that can "
           "change it races the others and changes the tree the worker continues from. Give it a "
           "read-only mode, run it as the only judge, or set `allow_writable_judges: true` on the "
           "split to accept that";
  }

  // Declared ahead of environment_, whose initialiser already needs the scratch path.
  base::testing::TempDir scratch_{"vantorel-posture"};
  vantorel::testing::TestEnvironment environment_;
};

TEST_F(Postures, HarnessModeAndItsSource) {
  ASSERT_TRUE(ensure_judge_defaults(environment_.env()));
  struct Case {
    std::vector<std::string> files;
    HarnessPosture expected;
  };
  // An expected posture is the mode, the layer that set it, and the layers read in order. The
  // later file wins, so edit.toml after the defaults gives "edit". `bypass = true` acts as a mode,
  // while `bypass = false` gives "default" but still names its file as the source.
  const Case cases[] = {
      {{defaults()}, {"read-only", defaults(), {defaults()}}},
      {{defaults(), path("edit.toml")},
       {"edit", path("edit.toml"), {defaults(), path("edit.toml")}}},
      {{path("plan.toml")}, {"plan", path("plan.toml"), {path("plan.toml")}}},
      {{path("bypass.toml")}, {"bypass", path("bypass.toml"), {path("bypass.toml")}}},
      {{path("no-bypass.toml")}, {"default", path("no-bypass.toml"), {path("no-bypass.toml")}}},
      {{}, {"default", "default", {}}},
  };
  for (const auto& c : cases) {
    auto posture = harness(c.files);
    ASSERT_TRUE(posture) << fmt_provider_error(posture.error());
    EXPECT_EQ(*posture, c.expected) << c.expected.source;
  }

  // The environment is the last layer: it overrides the defaults file's "read-only" and is
  // appended to the layers read.
  environment_.vars["BRIDLEWICK_MODE"] = "auto";
  EXPECT_EQ(harness({defaults()}),
            (HarnessPosture{"auto", "environment", {defaults(), "environment"}}));
  // BRIDLEWICK_MODE is still "auto" here, so the result shows that switching configuration off
  // drops the environment layer along with the files.
  environment_.vars["BRIDLEWICK_NO_CONFIG"] = "1";
  EXPECT_EQ(harness({defaults(), path("plan.toml")}), (HarnessPosture{"default", "default", {}}));

  environment_.vars.erase("BRIDLEWICK_NO_CONFIG");
  // The environment mode is back in force and would override this file, yet a broken layer still
  // fails the read.
  auto broken = harness({defaults(), path("broken.toml")});
  ASSERT_FALSE(broken);
  const auto& error = std::get<ProviderError::Provider>(broken.error().value);
  EXPECT_EQ(error.context, "judge-config");
  EXPECT_EQ(error.kind, ProviderFailureKind::Protocol);
  // Only the beginning is compared, up to the path of the broken file; what follows is left free.
  EXPECT_TRUE(error.message.starts_with(
      "the judge's bridlewick configuration could not be read: invalid config file `" +
      path("broken.toml") + "`"))
      << error.message;
}

TEST_F(Postures, JudgePostureOfATurn) {
  JudgePostureSettings provider;
  provider.judge_config = path("edit.toml");
  auto edit = judge_posture(provider, scratch_.path(), environment_.env());
  ASSERT_TRUE(edit) << fmt_provider_error(edit.error());
  EXPECT_EQ(edit->config_files, (std::vector<std::string>{defaults(), path("edit.toml")}));
  EXPECT_EQ(edit->harness,
            (HarnessPosture{"edit", path("edit.toml"), {defaults(), path("edit.toml")}}));
  // `events` is unset, so the mode decides: on for the writable "edit", off for "plan" below. An
  // explicit setting then overrides that.
  EXPECT_TRUE(edit->events);

  provider.judge_config = path("plan.toml");
  EXPECT_FALSE(judge_posture(provider, scratch_.path(), environment_.env())->events);
  provider.events = true;
  EXPECT_TRUE(judge_posture(provider, scratch_.path(), environment_.env())->events);

  // An unreadable configuration: one warning per turn, no posture, events only when set.
  provider.events.reset();
  provider.judge_config = path("missing.toml");
  auto unknown = judge_posture(provider, scratch_.path(), environment_.env());
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->harness);
  EXPECT_FALSE(unknown->events);
  // The three readable turns above added no warning, so this one is the first.
  ASSERT_EQ(environment_.warnings.size(), 1u);
  EXPECT_EQ(environment_.warnings[0],
            "vantorel: warning — provider error (judge-config): the judge's bridlewick "
            "configuration could not be read: could not read config file `" +
                path("missing.toml") +
                "`: No such file or directory (os error 2); the judge's posture is unknown, so "
                "none is recorded");
  provider.events = false;
  EXPECT_FALSE(judge_posture(provider, scratch_.path(), environment_.env())->events);
  // The same unreadable file warns again on the next turn; the warning is not held back as a
  // repeat.
  EXPECT_EQ(environment_.warnings.size(), 2u);

  // A defaults file that cannot be written fails the turn.
  environment_.vars["XDG_RUNTIME_DIR"] = path("edit.toml");
  // XDG_RUNTIME_DIR now names a regular file, so no `vantorel` directory can be made below it.
  // Unlike an unreadable judge configuration, which only warns, this is returned as an error.
  auto failed = judge_posture(provider, scratch_.path(), environment_.env());
  ASSERT_FALSE(failed);
  EXPECT_EQ(std::get<ProviderError::Provider>(failed.error().value).context, "judge-defaults");
}

TEST_F(Postures, PanelsWithAWritableJudge) {
  // The label replaces the name in the refusal; judges without one appear as "bridlewick" further
  // down.
  const std::string edit = "{judge_config: " + path("edit.toml") + ", label: fixer}";
  const std::string plan = "{judge_config: " + path("plan.toml") + "}";
  EXPECT_EQ(panel("[" + plan + ", " + edit + "]"), writable("fixer", "edit", path("edit.toml"), 2));
  EXPECT_EQ(panel("[" + edit + ", " + plan + "]", ", allow_writable_judges: true"), "");
  // A judge on its own has nobody to race, so a writable mode is accepted without the flag.
  EXPECT_EQ(panel("[" + edit + "]"), "");
  // The count is the whole panel, whatever the other judges' kinds.
  EXPECT_EQ(panel("[{kind: command, command: [c]}, {kind: llmlint}, " + edit + "]"),
            writable("fixer", "edit", path("edit.toml"), 3));
  EXPECT_EQ(panel("[{kind: command, command: [c]}, {kind: llmlint}]"), "");
  // A judge whose configuration cannot be read is passed over.
  EXPECT_EQ(panel("[" + plan + ", {judge_config: " + path("broken.toml") + "}]"), "");
  // A nested panel is checked within itself, the skill runner first.
  EXPECT_EQ(panel("[{kind: command, command: [c]}, {kind: split, skill: {}, judges: [" + edit +
                  ", " + plan + "]}]"),
            writable("fixer", "edit", path("edit.toml"), 2));
  // The outer panel has two entries, but the writable judge is alone in the inner one, and that is
  // the count that applies to it.
  EXPECT_EQ(
      panel("[{kind: command, command: [c]}, {kind: split, skill: {}, judges: [" + edit + "]}]"),
      "");
  // The driver's environment layer counts as a later layer than the defaults file.
  environment_.vars["BRIDLEWICK_MODE"] = "bypass";
  // The plan.toml judge passed as read-only above; the environment now lifts it to "bypass" and is
  // named as the source.
  EXPECT_EQ(panel("[" + plan + ", {kind: command, command: [c]}]"),
            writable("bridlewick", "bypass", "environment", 2));
  // With the driver's configuration off, no layer is read: the built-in default is writable.
  environment_.vars["BRIDLEWICK_NO_CONFIG"] = "true";
  EXPECT_EQ(panel("[{}, {kind: command, command: [c]}]"),
            writable("bridlewick", "default", "default", 2));
  // A defaults file that cannot be written passes the judge over.
  environment_.vars["XDG_RUNTIME_DIR"] = path("edit.toml");
  // The same panel was refused one step earlier. With no defaults file its posture is unknown, and
  // an unknown posture does not refuse a panel.
  EXPECT_EQ(panel("[{}, {kind: command, command: [c]}]"), "");
}

// The entry `{}` names no configuration, so bridlewick.judge.toml is picked up from the current
// directory, not from the scratch path handed to the check. Its label stays relative in the
// message.
TEST_F(Postures, JudgeConfigInTheCurrentDirectory) {
  write_file_text(scratch_.path() / "cwd" / "bridlewick.judge.toml", "mode = \"auto\"\n");
  vantorel::testing::CurrentDir cwd(scratch_.path() / "cwd");
  EXPECT_EQ(panel("[{}, {kind: command, command: [c]}]"),
            writable("bridlewick", "auto", "bridlewick.judge.toml", 2));
}

TEST_F(Postures, ValidationRefusesAWritablePanel) {
  const std::string yaml =
      "task: t\nprovider: {kind: split, skill: {}, judges: [{judge_config: " + path("edit.toml") +
      "}, {kind: command, command: [c]}]}\n";
  auto config = parse_judge_config(yaml);
  ASSERT_TRUE(config);
  // No project directory is passed here, so the YAML gives an absolute path. The refusal must read
  // the same as from the direct check.
  auto resolved = validate_judge_config(*config, environment_.env());
  ASSERT_FALSE(resolved);
  EXPECT_EQ(fmt_engine_error(resolved.error()),
            writable("bridlewick", "edit", path("edit.toml"), 2));
}

}  // namespace
}  // namespace vantorel
