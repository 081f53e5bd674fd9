/*
 * Checks how runs are found in a store directory: loading one by id, listing them, and checking a
 * member name against a record. Loading reports what is wrong with a run, while listing passes
 * over entries it cannot read. Errors are compared as the user would see them, because the wording
 * separates a mistake on the command line from a failure of the store.
 */
#include <gtest/gtest.h>

#include "app/runstore/record_store.hpp"
#include "app/tests/runstore/runstore_fixture.hpp"

namespace tessaloom {
namespace {

using base::testing::write_file_text;
using testing::RunStore;

// Keeps the order of the records, so comparing the result also checks the sorting.
std::vector<std::string> ids(const std::vector<Record>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.run_id.value);
  return out;
}

TEST(RunStoreLoad, ChecksTheIdBeforeTouchingTheStore) {
  for (const char* id : {"", "a b", "Demo-1-2", "../x", "a.b"}) {
    // The store path does not exist, so looking there first would give the missing-record message.
    // Finding the id message instead proves the order of the checks, which keeps "../x" from being
    // used as a path.
    auto record = load_run_record("/nonexistent/store", id);
    ASSERT_FALSE(record);
    EXPECT_NE(fmt_app_error(record.error()).find("is not a run id"), std::string::npos) << id;
  }
}

TEST(RunStoreLoad, NamesTheRunAndTheStoreWhenThereIsNoRecord) {
  RunStore store;
  auto record = load_run_record(store.runs(), "demo-1-2");
  ASSERT_FALSE(record);
  EXPECT_EQ(fmt_app_error(record.error()),
            "invalid config: no run \"demo-1-2\" under " + store.runs().string() +
                ": record.json: No such file or directory (os error 2)");
}

TEST(RunStoreLoad, RefusesARecordThatNamesAnotherRun) {
  RunStore store;
  store.add_run("demo-1-2", 1);
  std::filesystem::create_directories(store.runs() / "demo-1-3");
  // The copied record is well formed, so the mismatch between its run_id and the directory name is
  // the sole reason for the refusal.
  std::filesystem::copy_file(store.runs() / "demo-1-2" / "record.json",
                             store.runs() / "demo-1-3" / "record.json");
  auto record = load_run_record(store.runs(), "demo-1-3");
  ASSERT_FALSE(record);
  // The directory is there: the run is unreadable, which is the store's failure, not a mistake.
  EXPECT_EQ(fmt_app_error(record.error()),
            "run \"demo-1-3\" under " + store.runs().string() +
                " is unreadable: its record names the run \"demo-1-2\", not \"demo-1-3\"");
  EXPECT_EQ(record.error().exit_status(), 1);
  // The listing applies the same check: the copy does not appear as a second demo-1-2.
  EXPECT_EQ(ids(list_runs(store.runs())), (std::vector<std::string>{"demo-1-2"}));
}

TEST(RunStoreList, ListsReadableRunsNewestFirst) {
  RunStore store;
  EXPECT_TRUE(list_runs(store.runs()).empty());  // no store at all
  store.add_run("b-5-1", 5);
  store.add_run("a-5-2", 5);
  store.add_run("c-9-1", 9);
  store.add_run("d-1-1", 1);
  write_file_text(store.runs() / "stray-file", "x");
  write_file_text(store.runs() / "no-record" / "events.jsonl", "");
  write_file_text(store.runs() / "torn-1-1" / "record.json",
                  "{\"schema_version\": 3,\n  \"run_id\"");
  // This run has the latest start, 99, and would head the list if it were read. Schema version 9
  // keeps it out.
  write_file_text(
      store.runs() / "newer-1-1" / "record.json",
      R"({"schema_version":9,"run_id":"newer-1-1","graph":"g","name":"n","started_ms":99,"events_path":"/e"})");
  // The order is by start time, latest first. The two runs that started at 5 come out as a-5-2,
  // then b-5-1, although b-5-1 was added first.
  EXPECT_EQ(ids(list_runs(store.runs())),
            (std::vector<std::string>{"c-9-1", "a-5-2", "b-5-1", "d-1-1"}));
}

TEST(RunStoreMembers, ChecksAgainstDeclaredMembersElseRecordedOnes) {
  Record record;
  record.run_id = RunId{"r-1-2"};
  record.declared_members = {"a", "b"};
  EXPECT_TRUE(check_record_member(record, "a"));
  auto refused = check_record_member(record, "c");
  ASSERT_FALSE(refused);
  EXPECT_EQ(fmt_app_error(refused.error()),
            "invalid config: run \"r-1-2\" has no member \"c\"; it has a, b");

  // With no declared list, the recorded outcomes supply the names. "a" was accepted above and is
  // now refused, because x alone is recorded.
  record.declared_members.clear();
  record.members["x"] = outcome::Settled{};
  EXPECT_TRUE(check_record_member(record, "x"));
  refused = check_record_member(record, "a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(fmt_app_error(refused.error()),
            "invalid config: run \"r-1-2\" has no member \"a\"; it has x");

  // With neither source there is nothing to check against, so the name is let through.
  record.members.clear();
  EXPECT_TRUE(check_record_member(record, "anything"));
}

}  // namespace
}  // namespace tessaloom
