/*
 * Runs write_member_configs from a member description to the files and launch data it yields. A
 * VantorelMember ends in a JudgeLaunch with a merged vantorel.yaml, a worker TOML file and files
 * for its harness judges; a BridlewickMember ends in a HarnessLaunch with one TOML file. The
 * fixture supplies a small harness config and a base config in a temporary directory, and output
 * goes to `out/m` below it. Tests that call the writer twice reuse the same request, cache and
 * output directory.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/member_config/member_configs.hpp"
#include "app/testing/config_text.hpp"
#include "app/testing/test_files.hpp"
#include "base/json/json.hpp"

namespace tessaloom {
namespace {

namespace fs = std::filesystem;

using tessaloom::testing::config_text;

class MemberConfigsTest : public ::testing::Test {
 protected:
  // base.yaml carries a task so a test can show that it is dropped, and a `done_when` so a test
  // can show how it merges with a persona's. The output directory is left uncreated, which the
  // failure test relies on.
  void SetUp() override {
    write("w.toml", "harnesses = [\"x\"]\n");
    write("base.yaml", "task: dropped\nsystem_prompt: Shared.\nuser:\n  done_when: B\n");
    request_.base_dir = dir_.string();
    request_.dir = ".";
    request_.member_dir = dir_ / "out" / "m";
    request_.session = "validate";
    request_.task = "validate: no task is run";
    request_.harness_program = "bridlewick";
  }
  void write(const std::string& name, std::string_view text) {
    testing::write_file(dir_ / name, std::string(text));
  }
  static std::string read(const fs::path& path) { return testing::read_file(path); }

  testing::TempDir scratch_;
  const fs::path& dir_ = scratch_.path();
  MemberConfigRequest request_;
  RefCache cache_;
};

// Follows one member with a persona, a mode and a single unlabelled judge through every output.
// The worker's TOML gains `mode` at the root, ahead of the new `[env]` table, because a bare key
// placed after a table header would belong to that table.
TEST_F(MemberConfigsTest, TwoPartyMemberGetsItsFilesAndPersona) {
  VantorelMember member;
  member.base_config = "base.yaml";
  member.persona = "reviewer";
  member.agent.bridlewick_config = "w.toml";
  member.mode = "edit";
  member.judge.push_back(JudgeHarness{"w.toml", std::nullopt, std::nullopt, {}});
  auto configs = write_member_configs(Member(member), request_, cache_);
  ASSERT_TRUE(configs) << config_text(configs.error());
  EXPECT_EQ(configs->persona_label, "reviewer");
  // The worker side runs under the member's mode, its processes marked with the member directory.
  EXPECT_EQ(read(request_.member_dir / "bridlewick.toml"),
            "harnesses = [\"x\"]\nmode = \"edit\"\n\n[env]\nTESSALOOM_SCRATCH_DIR = \"" +
                request_.member_dir.string() + "\"\n");
  const auto launch = std::get<JudgeLaunch>(configs->launch);
  EXPECT_EQ(launch.config_file, request_.member_dir / "vantorel.yaml");
  EXPECT_EQ(launch.agent_config_file, request_.member_dir / "bridlewick.toml");
  EXPECT_EQ(launch.session, "validate");
  EXPECT_TRUE(fs::exists(request_.member_dir / "bridlewick.judge.toml"));
  // The .yaml file holds JSON text, so the JSON parser can read it back.
  const auto merged = base::Json::parse(read(request_.member_dir / "vantorel.yaml"));
  EXPECT_FALSE(merged.contains("task"));
  // The condition from base.yaml is kept as item 1 and the persona's is added as item 2, so
  // neither replaces the other.
  EXPECT_THAT(merged.at("user").at("done_when").get<std::string>(),
              ::testing::StartsWith("Both of these must hold:\n\n1. B\n\n2. the review"));
  // Worker and judge name the same w.toml, and the persona given by bare name adds no ref of its
  // own.
  EXPECT_EQ(configs->refs.size(), 2u);  // w.toml once, base.yaml
}

// Breaks the persona first and the harness config second, each with the other input in order, so
// the message can come from one cause only. The last check covers both calls, as neither may leave
// the member directory behind.
TEST_F(MemberConfigsTest, FailuresLeaveNoDirectoryBehind) {
  BridlewickMember member;
  member.bridlewick_config = "w.toml";
  member.persona = "./missing.yaml";
  auto missing = write_member_configs(Member(member), request_, cache_);
  ASSERT_FALSE(missing);
  EXPECT_THAT(config_text(missing.error()), ::testing::HasSubstr("(./missing.yaml)"));

  write("bad.toml", "= nope\n");
  member.persona.reset();
  member.bridlewick_config = "bad.toml";
  auto bad = write_member_configs(Member(member), request_, cache_);
  ASSERT_FALSE(bad);
  EXPECT_THAT(config_text(bad.error()), ::testing::StartsWith("bad.toml is not valid TOML: "));
  EXPECT_FALSE(fs::exists(request_.member_dir));
}

// Without a base directory a local ref is refused even when it is absolute. The file named here
// does exist, so the error comes from that rule and not from a failed read.
TEST_F(MemberConfigsTest, RemoteGraphMayNotNameLocalFiles) {
  request_.base_dir.reset();
  BridlewickMember member;
  member.bridlewick_config = (dir_ / "w.toml").string();
  auto configs = write_member_configs(Member(member), request_, cache_);
  ASSERT_FALSE(configs);
  EXPECT_THAT(config_text(configs.error()), ::testing::StartsWith("local ref "));
}

// The member names no persona, yet the unreadable catalog still stops it. The message also shows
// that a relative catalog path is taken from the base directory.
TEST_F(MemberConfigsTest, CatalogThatCannotBeReadFailsEveryMember) {
  request_.personas = "no-such-dir";
  BridlewickMember member;
  member.bridlewick_config = "w.toml";
  auto configs = write_member_configs(Member(member), request_, cache_);
  ASSERT_FALSE(configs);
  EXPECT_THAT(config_text(configs.error()),
              ::testing::StartsWith("this graph's persona catalog (" + dir_.string() +
                                    "/no-such-dir) is not a directory this run can read"));
}

TEST_F(MemberConfigsTest, SingleAgentMemberGetsItsLaunchAndPrivateFiles) {
  write("h.toml", "# kept\nschema_file = \"s.json\"\n");
  BridlewickMember member;
  member.bridlewick_config = "h.toml";
  member.task = "own task";
  // Relative to the process's working directory, since the request's dir is ".", and not to the
  // base directory. The result is normalised: `sub/./dir/` becomes `sub/dir` with no trailing
  // slash.
  member.dir = "sub/./dir/";
  // Without a label or a timeout, the command is labelled with its program name, "git", and gets
  // 30 seconds. The second entry keeps its own "listing" and 5 seconds. In both, the first word is
  // the program and the rest are its arguments.
  member.pre_turn.push_back(PreTurn{{"git", "status"}, std::nullopt, std::nullopt});
  member.pre_turn.push_back(PreTurn{{"ls"}, "listing", 5});
  auto configs = write_member_configs(Member(member), request_, cache_);
  ASSERT_TRUE(configs) << config_text(configs.error());
  const auto launch = std::get<HarnessLaunch>(configs->launch);
  EXPECT_EQ(launch.config_file, request_.member_dir / "bridlewick.toml");
  // The member's own task wins over the one in the request.
  EXPECT_EQ(launch.task, "own task");
  // Follows from the `schema_file` in h.toml; the member itself says nothing about streaming.
  EXPECT_TRUE(launch.no_stream);
  EXPECT_EQ(launch.worktree, fs::current_path() / "sub" / "dir");
  EXPECT_EQ(launch.pre_turn,
            (std::vector<PreTurnCommand>{{"git", "git", {"status"}, std::chrono::seconds(30)},
                                         {"listing", "ls", {}, std::chrono::seconds(5)}}));
  EXPECT_EQ(read(request_.member_dir / "bridlewick.toml"),
            "# kept\nschema_file = \"" + dir_.string() + "/s.json\"\n");
  // Equality, not a mask test: any group or other permission bit on the directory or the file
  // fails the test.
  EXPECT_EQ(fs::status(request_.member_dir).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(request_.member_dir / "bridlewick.toml").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
}

// With several harness judges, each gets a `judge-` file, and a repeated default name takes the
// suffix `-2`. The name `bridlewick.judge.toml` is left for a lone judge.
TEST_F(MemberConfigsTest, HarnessJudgesGetOneFileEachOrARefusal) {
  VantorelMember member;
  member.base_config = "base.yaml";
  member.agent.bridlewick_config = "w.toml";
  member.judge.push_back(JudgeHarness{"w.toml", std::nullopt, std::nullopt, {}});
  member.judge.push_back(JudgeHarness{"w.toml", std::nullopt, std::nullopt, {}});
  ASSERT_TRUE(write_member_configs(Member(member), request_, cache_));
  EXPECT_TRUE(fs::exists(request_.member_dir / "judge-bridlewick.toml"));
  EXPECT_TRUE(fs::exists(request_.member_dir / "judge-bridlewick-2.toml"));
  EXPECT_FALSE(fs::exists(request_.member_dir / "bridlewick.judge.toml"));

  // An explicit label is not renumbered. "bridlewick" leads to judge-bridlewick.toml, which the
  // unlabelled first entry already holds, so the call fails and does not overwrite that file.
  member.judge[1] = JudgeHarness{"w.toml", std::nullopt, "bridlewick", {}};
  auto clash = write_member_configs(Member(member), request_, cache_);
  ASSERT_FALSE(clash);
  EXPECT_EQ(config_text(clash.error()),
            "judge entry 2: its config would be written to " +
                (request_.member_dir / "judge-bridlewick.toml").string() +
                ", which judge entry 1 already claims — give one of them a different `label`");
}

// dump() is compared as a string, so the order of the provider's keys is pinned along with their
// values.
TEST_F(MemberConfigsTest, TheProviderEntryIsComposedFromTheWorkerAndTheJudges) {
  VantorelMember member;
  member.base_config = "base.yaml";
  member.agent.bridlewick_config = "w.toml";
  member.agent.stream = false;
  member.max_turns = 12;
  member.judge_settings["timeout"] = 30;
  // A lone harness judge shares one provider entry with the worker. Its own `stream` of true beats
  // the agent's false there, and its label does not alter the file name.
  member.judge.push_back(JudgeHarness{"w.toml", std::nullopt, "strict", {{"stream", true}}});
  auto lone = write_member_configs(Member(member), request_, cache_);
  ASSERT_TRUE(lone) << config_text(lone.error());
  auto yaml = base::Json::parse(read(request_.member_dir / "vantorel.yaml"));
  EXPECT_EQ(yaml["provider"].dump(), R"({"kind":"bridlewick","bin":"bridlewick","judge_config":")" +
                                         (request_.member_dir / "bridlewick.judge.toml").string() +
                                         R"(","stream":true,"control":true,"timeout":30})");
  EXPECT_EQ(yaml["session"], "validate");
  EXPECT_EQ(yaml["user"]["max_turns"], 12);

  // A command judge cannot share the worker's entry, so the provider becomes a split: `skill`
  // keeps the agent's `stream` of false, the judge goes into `judges`, and the shared timeout sits
  // on the outer object. This call also writes into the directory filled by the first.
  member.judge = {JudgeCommand{{"sh", "-c", "true"}, "check", {}}};
  auto split = write_member_configs(Member(member), request_, cache_);
  ASSERT_TRUE(split) << config_text(split.error());
  yaml = base::Json::parse(read(request_.member_dir / "vantorel.yaml"));
  EXPECT_EQ(yaml["provider"].dump(),
            R"({"kind":"split","skill":{"kind":"bridlewick","bin":"bridlewick","stream":false,)"
            R"("control":true},"judges":[{"kind":"command","command":["sh","-c","true"],)"
            R"("label":"check"}],"timeout":30})");

  JudgeLlmlint lint;
  // The path exists but is a directory, so the refusal must come from a check of the file type.
  // The message gives both the resolved path and the ref as written.
  fs::create_directory(dir_ / "lint");
  lint.config = "lint";
  member.judge = {lint};
  auto directory = write_member_configs(Member(member), request_, cache_);
  ASSERT_FALSE(directory);
  EXPECT_EQ(config_text(directory.error()), "judge entry 1: llmlint config " +
                                                (dir_ / "lint").string() +
                                                " (lint) cannot be read: not a file");
}

}  // namespace
}  // namespace tessaloom
