#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/testing/fake_bridlewick.hpp"
#include "app/runstore/control_record.hpp"
#include "app/runstore/record.hpp"
#include "app/runstore/record_store.hpp"
#include "base/testing/temp_dir.hpp"

namespace tessaloom::testing {

// A run store and a directory for stand-in executables, under a temporary root of the test's
// own.
class InterruptFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an empty root, runs_dir() would be the relative path "runs" and the tests would write
    // into the working directory.
    ASSERT_FALSE(temp_.path().empty());
    root_ = temp_.path();
    std::filesystem::create_directories(runs_dir());
  }

  std::filesystem::path runs_dir() const { return root_ / "runs"; }
  std::filesystem::path bin_dir() const { return root_ / "bin"; }

  // Writes the record of a run; gives its directory.
  std::filesystem::path make_run(const std::string& run_id,
                                 std::vector<std::string> declared = {"critic", "worker"},
                                 std::map<std::string, MemberOutcome> members = {},
                                 std::optional<std::int32_t> exit_code = std::nullopt) {
    const auto run_dir = runs_dir() / run_id;
    std::filesystem::create_directories(run_dir / "members");
    Record record;
    record.run_id = RunId{run_id};
    record.graph = "graph.yaml";
    record.name = "demo";
    record.started_ms = 1'700'000'000'000;
    // No exit code stands for a run still going; passing one, even 0, makes it a settled run.
    record.exit_code = exit_code;
    record.members = std::move(members);
    record.declared_members = std::move(declared);
    record.events_path = run_dir / "events.jsonl";
    auto written = write_run_record(run_dir, record);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(written);
    return run_dir;
  }

  // The member's directory, created.
  std::filesystem::path member_dir(const std::string& run_id, const std::string& member) {
    // Creating a directory that exists is no error, so this may be called repeatedly for one
    // member.
    const auto dir = runs_dir() / run_id / "members" / member;
    std::filesystem::create_directories(dir);
    return dir;
  }

  void open_turn(const std::string& run_id, const std::string& member, Address address) {
    write_turn_control(member_dir(run_id, member), turn::Open{std::move(address)}, std::nullopt);
  }

  FakeBridlewick fake(const FakeBridlewickReply& reply) { return FakeBridlewick(bin_dir(), reply); }

  base::testing::TempDir temp_{"tessaloom-interrupt-test"};
  std::filesystem::path root_;
};

}  // namespace tessaloom::testing
