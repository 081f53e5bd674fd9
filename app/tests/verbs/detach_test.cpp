#include "app/verbs/detach.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "app/tests/runstore/runstore_fixture.hpp"

namespace tessaloom {
namespace {

TEST(Detach, RecordIsOneCompactLine) {
  EXPECT_EQ(write_detach_record({"r-1", "/s/r-1/events.jsonl", 42}),
            R"({"run_id":"r-1","events_path":"/s/r-1/events.jsonl","pid":42})");
  EXPECT_EQ(write_detach_record({"r-1", "/s/\"q\"\t", 1}),
            R"({"run_id":"r-1","events_path":"/s/\"q\"\t","pid":1})");
}

TEST(Detach, ChildGetsTheTypedArgumentsInOrder) {
  RunArgs args;
  args.graph = "g.yaml";
  args.task = "do it";
  args.task_file = "t.txt";
  args.dir = "work";
  args.label = {"a=1", "b=2"};
  args.set = {"x=1"};
  args.event_filter = "{\"include\":[]}";
  args.output = RenderFormat::Text;
  args.detach = true;
  EXPECT_EQ(detached_child_args(args),
            (std::vector<std::string>{"run", "g.yaml", "--task", "do it", "--task-file", "t.txt",
                                      "--dir", "work", "--label", "a=1", "--label", "b=2", "--set",
                                      "x=1", "--event-filter", "{\"include\":[]}"}));
  RunArgs bare;
  bare.graph = "g.yaml";
  EXPECT_EQ(detached_child_args(bare), (std::vector<std::string>{"run", "g.yaml"}));
}

// Two runs start in the same millisecond; the detached run reports the one its child made.
TEST(Detach, ReportsTheRunOfItsOwnChild) {
  auto record = [](std::string id) {
    Record r;
    r.run_id = RunId{std::move(id)};
    return r;
  };
  const std::vector<Record> records{record("g-7-999"), record("g-7-4242"), record("g-6-4242"),
                                    record("g-5-42")};
  const Record* found = find_child_record(records, {"g-6-4242"}, 4242);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->run_id.value, "g-7-4242");
  EXPECT_EQ(find_child_record(records, {"g-7-4242", "g-6-4242"}, 4242), nullptr);
  // The pid is a whole part of the id: 42 does not find a run of process 4242.
  EXPECT_EQ(find_child_record(records, {"g-5-42"}, 42), nullptr);
}

TEST(Detach, AGraphThatDoesNotLoadStartsNothing) {
  testing::RunStore store;
  RunArgs args;
  args.graph = (store.dir.path() / "missing.yaml").string();
  args.detach = true;
  std::ostringstream out;
  auto result = run_detached(args, store.env(), out);
  ASSERT_FALSE(result);
  EXPECT_EQ(out.str(), "");
  EXPECT_FALSE(std::filesystem::exists(store.runs()));
}

}  // namespace
}  // namespace tessaloom
