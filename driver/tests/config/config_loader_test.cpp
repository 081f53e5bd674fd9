/*
 * Runs the config search, `extends` resolution and merging on small file trees built under a
 * scratch folder, with the environment handed in as a map. Each test writes its files, collects
 * layers from a start folder and checks the ordered source names or the exact error text. Layers
 * run from weakest to strongest: user file, project file, then environment, with an `extends` base
 * just before the file that names it. Loading folds them in that order, so a later layer wins
 * field by field. Warnings go through a callback into a list on the fixture, which a test must
 * clear before counting again.
 */
#include "driver/io/config/config_loader.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/testing/temp_dir.hpp"
#include "driver/tests/config/config_test_support.hpp"

namespace bridlewick {
namespace {

namespace fs = std::filesystem;

// The test framework builds a new fixture object for each test, so the scratch folder and the list
// of warnings are not shared between tests.
class ConfigLoader : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running. With an empty root, the paths built
    // by `write` would be relative and land in the working directory.
    ASSERT_FALSE(scratch_.path().empty());
    root_ = scratch_.path();
  }

  // Writes a file readable and writable by its owner alone, as a trusted project file is.
  fs::path write(const fs::path& relative, std::string_view text, mode_t mode = 0600) {
    fs::path path = root_ / relative;
    // The mode is set after the file exists, because a mode given at creation is cut by the umask:
    // 0664 under umask 022 would end up as 0644, and the tests for shared files would check
    // nothing.
    base::testing::write_file_text(path, text);
    ::chmod(path.c_str(), mode);
    return path;
  }

  ConfigSearch search(std::map<std::string, std::string> vars = {}) {
    ConfigSearch s;
    // HOME is filled in only when the test did not set it. An empty HOME passes through unchanged,
    // which the test of "~/" without a home folder relies on.
    if (!vars.contains("HOME")) vars["HOME"] = (root_ / "home").string();
    s.env = testing::env_of(std::move(vars));
    // The callback holds `this`, so a search must not outlive the fixture that made it.
    s.warn = [this](const std::string& line) { warnings_.push_back(line); };
    return s;
  }

  DriverResult<std::vector<ConfigLayer>> collect(std::vector<fs::path> explicit_paths,
                                                 const fs::path& start,
                                                 std::map<std::string, std::string> vars = {},
                                                 bool no_config = false) {
    return collect_config_layers(explicit_paths, no_config, start, search(std::move(vars)));
  }

  std::vector<std::string> sources(const DriverResult<std::vector<ConfigLayer>>& layers) {
    // On failure the expectation marks the test and the list comes back empty. A caller that
    // expects an empty list therefore cannot pass by way of an error.
    EXPECT_TRUE(layers.has_value()) << (layers ? "" : fmt_driver_error(layers.error()));
    std::vector<std::string> out;
    if (!layers) return out;
    for (const ConfigLayer& layer : *layers) out.push_back(layer.source);
    return out;
  }

  std::string error_text(const DriverResult<std::vector<ConfigLayer>>& layers) {
    EXPECT_FALSE(layers.has_value());
    // The expectation above does not stop the function, so the success case needs its own return:
    // there is no error to read then.
    return layers ? std::string() : fmt_driver_error(layers.error());
  }

  std::string p(const fs::path& relative) { return (root_ / relative).string(); }

  base::testing::TempDir scratch_{"bridlewick-config"};
  fs::path root_;
  std::vector<std::string> warnings_;
};

TEST_F(ConfigLoader, LayersAndPrecedence) {
  write("home/.config/bridlewick/config.toml", "model = \"user\"\ntimeout = 1");
  write("work/bridlewick.toml", "model = \"project\"");
  write("work/.bridlewick.toml", "model = \"hidden\"");
  write("work/sub/bridlewick.toml/keep", "");  // a directory of that name is passed over
  write("explicit.toml", "model = \"explicit\"");
  fs::path start = root_ / "work/sub";

  // The user file comes first because it is weakest. `.bridlewick.toml` lies beside
  // `bridlewick.toml` and is left out, as one folder gives at most one project file.
  EXPECT_EQ(sources(collect({}, start)),
            (std::vector<std::string>{p("home/.config/bridlewick/config.toml"),
                                      p("work/bridlewick.toml")}));
  // Explicit files replace the user and project files; the environment still applies.
  EXPECT_EQ(sources(collect({root_ / "explicit.toml"}, start, {{"BRIDLEWICK_STREAM", "1"}})),
            (std::vector<std::string>{p("explicit.toml"), "environment"}));
  // XDG_CONFIG_HOME wins over HOME; set but empty it falls back.
  write("xdg/bridlewick/config.toml", "");
  // The file is empty but still counts as a layer.
  EXPECT_EQ(sources(collect({}, start, {{"XDG_CONFIG_HOME", p("xdg")}})).front(),
            p("xdg/bridlewick/config.toml"));
  EXPECT_EQ(sources(collect({}, start, {{"XDG_CONFIG_HOME", ""}})).front(),
            p("home/.config/bridlewick/config.toml"));

  // Three layers meet here: the project's model replaces "user", and the variable's 7 replaces the
  // user file's timeout of 1.
  auto loaded = load_config({}, false, start, search({{"BRIDLEWICK_TIMEOUT", "7"}}));
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->config.model, "project");
  EXPECT_EQ(loaded->config.timeout, 7u);
  EXPECT_EQ(loaded->sources.back(), "environment");

  // Once the plain name is gone, the hidden name in the same folder takes its place.
  fs::remove(root_ / "work/bridlewick.toml");
  EXPECT_EQ(sources(collect({}, root_ / "work")).back(), p("work/.bridlewick.toml"));
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(ConfigLoader, SwitchesAndUserFileVariable) {
  write("home/.config/bridlewick/config.toml", "model = \"user\"");
  // These values leave config reading on, so the user file remains as the one source. An empty
  // value and bytes that are not UTF-8 belong to this group.
  for (const char* on : {"0", "false", "", "\xff"}) {
    EXPECT_EQ(sources(collect({}, root_, {{"BRIDLEWICK_NO_CONFIG", on}})).size(), 1u) << on;
  }
  // Matching is exact: `FALSE` and `00` are not among the values that mean off, so they switch
  // config reading off altogether. BRIDLEWICK_ALL is set to show that the environment layer goes
  // too.
  for (const char* off : {"FALSE", "1", "yes", "00"}) {
    EXPECT_TRUE(
        sources(collect({}, root_, {{"BRIDLEWICK_NO_CONFIG", off}, {"BRIDLEWICK_ALL", "1"}}))
            .empty())
        << off;
  }
  // The switch wins over explicit paths. The named file does not exist, yet no error arises.
  EXPECT_TRUE(sources(collect({root_ / "nope.toml"}, root_, {}, true)).empty());
  write("named.toml", "model = \"named\"");
  EXPECT_EQ(sources(collect({}, root_, {{"BRIDLEWICK_CONFIG", p("named.toml")}})).front(),
            p("named.toml"));
  EXPECT_EQ(sources(collect({}, root_, {{"BRIDLEWICK_CONFIG", ""}})).front(),
            p("home/.config/bridlewick/config.toml"));
  EXPECT_EQ(error_text(collect({}, root_, {{"BRIDLEWICK_CONFIG", p("missing.toml")}})),
            "invalid config file `" + p("missing.toml") +
                "`: BRIDLEWICK_CONFIG points at a file that does not exist");
  EXPECT_EQ(error_text(collect({root_ / "missing.toml"}, root_)),
            "could not read config file `" + p("missing.toml") +
                "`: No such file or directory (os error 2)");
  // Unlike BRIDLEWICK_NO_CONFIG, this variable takes no loose spelling, and a bad value fails the
  // whole collection.
  EXPECT_EQ(error_text(collect({}, root_, {{"BRIDLEWICK_STREAM", "yes"}})),
            "invalid environment-variable config override: `BRIDLEWICK_STREAM` must be `true` or "
            "`false`, got `yes`");
}

TEST_F(ConfigLoader, InvalidFilePointsAtTheLine) {
  // The bad value is on the second line, and the error has to quote that line as written.
  write("bad.toml", "model = \"m\"\ntimeout = -5\n");
  std::string text = error_text(collect({root_ / "bad.toml"}, root_));
  EXPECT_TRUE(text.starts_with("invalid config file `" + p("bad.toml") + "`: ")) << text;
  EXPECT_NE(text.find("invalid value: integer `-5`, expected u64"), std::string::npos) << text;
  EXPECT_NE(text.find("timeout = -5"), std::string::npos) << text;
  write("unknown.toml", "[harness.nope]\n");
  EXPECT_EQ(error_text(collect({root_ / "unknown.toml"}, root_)),
            "invalid config file `" + p("unknown.toml") +
                "`: unknown harness id `nope`. valid ids: claude-code, codex, opencode, goose, "
                "qwen, crush, copilot, cursor");
}

TEST_F(ConfigLoader, ExtendsChains) {
  write("p/a.toml", "extends = \"b.toml\"\nmodel = \"a\"");
  write("p/b.toml", "model = \"b\"\ntimeout = 3");
  // The base comes before the file that extends it, so "a" replaces "b" as the model while the
  // base's timeout of 3 survives.
  EXPECT_EQ(sources(collect({root_ / "p/a.toml"}, root_)),
            (std::vector<std::string>{p("p/b.toml"), p("p/a.toml")}));
  auto loaded = load_config({root_ / "p/a.toml"}, false, root_, search());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->config.model, "a");
  EXPECT_EQ(loaded->config.timeout, 3u);
  // `extends` is used up while the chain is followed and does not reach the merged record.
  EXPECT_FALSE(loaded->config.extends.has_value());

  write("p/q/bridlewick.toml", "extends = \"../base.toml\"");
  write("p/base.toml", "");
  // The base is joined to the folder of the extending file, and the `..` stays in the source name.
  EXPECT_EQ(sources(collect({}, root_ / "p/q")).front(), p("p/q/../base.toml"));

  write("self.toml", "extends = \"self.toml\"");
  EXPECT_EQ(error_text(collect({root_ / "self.toml"}, root_)),
            "invalid config file `" + p("self.toml") +
                "`: `extends = \"self.toml\"` closes a cycle: " + p("self.toml") + " -> " +
                p("self.toml"));
  write("x.toml", "extends = \"y.toml\"");
  write("y.toml", "extends = \"x.toml\"");
  // The file blamed is y.toml, whose `extends` closes the loop, not x.toml where the chain began.
  // The trail repeats the first file at its end.
  EXPECT_EQ(error_text(collect({root_ / "x.toml"}, root_)),
            "invalid config file `" + p("y.toml") + "`: `extends = \"x.toml\"` closes a cycle: " +
                p("x.toml") + " -> " + p("y.toml") + " -> " + p("x.toml"));
  write("dangling.toml", "extends = \"gone.toml\"");
  // A missing base is reported against the file that names it, so the user learns where to correct
  // the path.
  EXPECT_EQ(error_text(collect({root_ / "dangling.toml"}, root_)),
            "invalid config file `" + p("dangling.toml") + "`: `extends = \"gone.toml\"` names `" +
                p("gone.toml") +
                "`, which could not be read: No such file or directory (os error 2)");
}

// A relative `bin` names a file by the folder of the file that set it, a base pulled in by
// `extends` by its own; one beginning "~/" the home folder, as a shell reads it; a bare name
// stays a name looked up on PATH, and an absolute path stays as written.
TEST_F(ConfigLoader, ARelativeBinIsTheFolderOfItsFile) {
  write("team/base.toml",
        "[harness.codex]\nbin = \"tools/codex\"\n"
        "[harness.qwen]\nbin = \"qwen-nightly\"\n");
  // Base and worker lie in different folders, so a path resolved against the wrong one shows at
  // once. `../stand/./claude` from `me` becomes `stand/claude`, with the dots folded away.
  write("me/worker.toml",
        "extends = \"../team/base.toml\"\n"
        "[harness.claude-code]\nbin = \"../stand/./claude\"\n"
        "[harness.claude-code.variant.fast]\nbin = \"./fast/claude\"\n"
        "[harness.goose]\nbin = \"~/bin/goose\"\n"
        "[harness.crush]\nbin = \"/opt/crush\"\n");
  auto layers = collect({root_ / "me/worker.toml"}, root_);
  // The streamed text is evaluated only when the assertion fails, so the error is not read from a
  // successful result.
  ASSERT_TRUE(layers.has_value()) << fmt_driver_error(layers.error());
  ASSERT_EQ(layers->size(), 2u);
  // The layers are checked one by one, before merging, because a relative path has to be resolved
  // while the file that set it is still known.
  const auto& base = (*layers)[0].config.harness;
  const auto& mine = (*layers)[1].config.harness;
  EXPECT_EQ(base.at("codex").bin, p("team/tools/codex"));
  EXPECT_EQ(base.at("qwen").bin, "qwen-nightly");
  EXPECT_EQ(mine.at("claude-code").bin, p("stand/claude"));
  // A variant's `bin` follows the same rule as the `bin` of its harness.
  EXPECT_EQ(mine.at("claude-code").variant.at("fast").bin, p("me/fast/claude"));
  EXPECT_EQ(mine.at("goose").bin, p("home/bin/goose"));
  EXPECT_EQ(mine.at("crush").bin, "/opt/crush");

  // Without a home folder a "~/" path names nothing; another user's home is not read.
  EXPECT_EQ(error_text(collect({root_ / "me/worker.toml"}, root_, {{"HOME", ""}})),
            "invalid config file `" + p("me/worker.toml") +
                "`: `bin = \"~/bin/goose\"` in `[harness.goose]` names a program under your home "
                "folder, and HOME is not set");
  write("other.toml", "[harness.goose]\nbin = \"~bob/goose\"\n");
  EXPECT_EQ(error_text(collect({root_ / "other.toml"}, root_)),
            "invalid config file `" + p("other.toml") +
                "`: `bin = \"~bob/goose\"`: only `~/` is read, as your home folder; name another "
                "user's folder by its full path");
}

TEST_F(ConfigLoader, ChainOfThirtyTwoFiles) {
  // Builds c1 to c33, each naming the next; c33 is empty and ends the chain.
  for (int i = 1; i <= 33; ++i) {
    std::string text = i < 33 ? "extends = \"c" + std::to_string(i + 1) + ".toml\"" : "";
    write("chain/c" + std::to_string(i) + ".toml", text);
  }
  // From c2 to c33 is 33 − 2 + 1 = 32 files, exactly the limit. Starting at c1 makes 33 and fails.
  EXPECT_EQ(sources(collect({root_ / "chain/c2.toml"}, root_)).size(), 32u);
  std::string text = error_text(collect({root_ / "chain/c1.toml"}, root_));
  EXPECT_TRUE(text.starts_with("invalid config file `" + p("chain/c1.toml") +
                               "`: `extends` chain is longer than 32 files: " + p("chain/c1.toml") +
                               " -> "))
      << text;
  // The trail includes c33, the file that goes over the limit.
  EXPECT_TRUE(text.ends_with(p("chain/c32.toml") + " -> " + p("chain/c33.toml"))) << text;
}

// Moves the process into a directory for one test and back again.
class WorkingDirectory {
 public:
  // `saved_` is set in the initialiser list, before the body changes folder; the other way round
  // it would hold the new one.
  explicit WorkingDirectory(const fs::path& dir) : saved_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~WorkingDirectory() {
    std::error_code ec;
    // The overload with an error code is used because an exception leaving a destructor ends the
    // program.
    fs::current_path(saved_, ec);
  }
  // A copy would change the folder back a second time when it is destroyed.
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  fs::path saved_;
};

TEST_F(ConfigLoader, RelativePathsFollowTheWorkingDirectoryNotTheStart) {
  write("cwd/a.toml", "extends = \"b.toml\"\nmodel = \"a\"");
  write("cwd/b.toml", "model = \"b\"\ntimeout = 2");
  write("cwd/user.toml", "model = \"u\"");
  write("start/a.toml", "model = \"wrong\"");
  // Being local to the test body, this restores the old folder before the fixture and its scratch
  // folder are destroyed.
  const WorkingDirectory here(root_ / "cwd");
  // `start/a.toml` is a decoy that would win if explicit paths followed the start folder. The
  // source names stay relative, as given, and the base is found beside its extending file.
  EXPECT_EQ(sources(collect({"a.toml"}, root_ / "start")),
            (std::vector<std::string>{"b.toml", "a.toml"}));
  auto loaded = load_config({"a.toml"}, false, root_ / "start", search());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->config.model, "a");
  EXPECT_EQ(loaded->config.timeout, 2u);
  EXPECT_EQ(sources(collect({}, root_ / "start", {{"BRIDLEWICK_CONFIG", "user.toml"}})).front(),
            "user.toml");
}

TEST_F(ConfigLoader, TheNearestProjectFileEndsTheWalk) {
  write("nest/bridlewick.toml", "model = \"parent\"");
  write("nest/inner/.bridlewick.toml", "model = \"hidden\"");
  // The parent's file is not added as a weaker layer: a hidden file in the nearer folder is enough
  // to end the walk.
  EXPECT_EQ(sources(collect({}, root_ / "nest/inner")),
            (std::vector<std::string>{p("nest/inner/.bridlewick.toml")}));
}

TEST_F(ConfigLoader, NoFileAndNoVariableGiveTheEmptyRecord) {
  fs::create_directories(root_ / "empty");
  auto loaded = load_config({}, false, root_ / "empty", search());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->sources.empty());
  // With no layer to fold in, the result equals a default-built record.
  EXPECT_EQ(loaded->config, FileConfig{});
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(ConfigLoader, UntrustedProjectFilesArePassedOver) {
  write("outer/bridlewick.toml", "model = \"outer\"");
  // 0664 has the group write bit set, so the file is skipped with a warning and the walk goes on
  // to the parent folder.
  write("outer/inner/bridlewick.toml", "model = \"shared\"", 0664);
  auto layers = collect({}, root_ / "outer/inner");
  EXPECT_EQ(sources(layers), (std::vector<std::string>{p("outer/bridlewick.toml")}));
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_EQ(warnings_[0], "bridlewick: warning: ignoring project config file `" +
                              p("outer/inner/bridlewick.toml") +
                              "`: it is writable by group or others (mode 0664)");

  // A base reached through `extends` must be trusted as well.
  warnings_.clear();
  // This file itself passes with mode 0600, but its base does not. Both are dropped, not the base
  // alone, and there is one warning, which names the two.
  write("b/bridlewick.toml", "extends = \"base.toml\"\nmodel = \"b\"");
  write("b/base.toml", "model = \"x\"", 0666);
  EXPECT_TRUE(sources(collect({}, root_ / "b")).empty());
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_EQ(warnings_[0], "bridlewick: warning: ignoring project config file `" +
                              p("b/bridlewick.toml") + "`: its `extends` chain reaches `" +
                              p("b/base.toml") +
                              "`, and it is writable by group or others (mode 0666)");

  // A file of another owner; explicit and user files are the caller's own choice and stay.
  warnings_.clear();
  ConfigSearch other = search();
  // Expecting another uid makes the test's own files look foreign, so no change of ownership, and
  // no privilege for it, is needed.
  other.owner_uid = ::geteuid() + 1;
  auto foreign = collect_config_layers({}, false, root_ / "outer", other);
  EXPECT_TRUE(sources(foreign).empty());
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_NE(warnings_[0].find("`: it is owned by uid "), std::string::npos) << warnings_[0];
  // The explicit file fails both checks, with mode 0666 and the wrong owner, and is still loaded.
  EXPECT_EQ(sources(collect_config_layers({root_ / "b/base.toml"}, false, root_, other)).size(),
            1u);
}

}  // namespace
}  // namespace bridlewick
