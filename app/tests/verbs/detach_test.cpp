/*
 * Pins down how a run is handed to a detached child: the record written for it, the arguments the
 * child is started with, how its run is picked out of a list of records, and the pipe that carries
 * a run id. In the pipe test the refused values come first, while the test still owns both ends,
 * and the accepted one last, because taking it moves ownership of the write end.
 */
#include "app/verbs/detach.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>

#include <sstream>

#include "app/tests/runstore/runstore_fixture.hpp"

namespace tessaloom {
namespace {

TEST(Detach, RecordIsOneCompactLine) {
  EXPECT_EQ(write_detach_record({"r-1", "/s/r-1/events.jsonl", 42}),
            R"({"run_id":"r-1","events_path":"/s/r-1/events.jsonl","pid":42})");
  // Quotes and a real tab in the path come out escaped, which keeps the record on one line.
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
  // The output format and the detach flag are both set here, yet neither appears in the expected
  // list: the child is not given them.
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
  // The second argument names runs to pass over. g-7-4242 and g-6-4242 both end in the pid, and
  // skipping the latter leaves one match.
  const Record* found = find_child_record(records, {"g-6-4242"}, 4242);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->run_id.value, "g-7-4242");
  EXPECT_EQ(find_child_record(records, {"g-7-4242", "g-6-4242"}, 4242), nullptr);
  // The pid is a whole part of the id: 42 does not find a run of process 4242.
  EXPECT_EQ(find_child_record(records, {"g-5-42"}, 42), nullptr);
}

// Only the very pipe the starter made is written to: a stray value (a standard stream, another
// file, a malformed one) tells nothing, and the variable leaves the environment either way.
TEST(Detach, TheIdPipeIsTakenOnlyWhenItIsTheStartersOwn) {
  int fds[2] = {-1, -1};
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  base::UniqueFd read_end(fds[0]);
  base::UniqueFd write_end(fds[1]);
  struct stat st {};
  ASSERT_EQ(::fstat(fds[1], &st), 0);
  // The accepted form is the descriptor number, a dot and the pipe's inode, so a number reused for
  // another file does not match.
  const std::string own = fmt::format("{}.{}", fds[1], st.st_ino);
  // In order: another descriptor with the right inode, the right descriptor with another inode, no
  // inode at all, and no numbers.
  const struct {
    std::string value;
    bool taken;
  } cases[] = {
      {fmt::format("1.{}", st.st_ino), false},
      {fmt::format("{}.{}", fds[1], st.st_ino + 1), false},
      {std::to_string(fds[1]), false},
      {"x.y", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ::setenv(std::string(kDetachIdFdVar).c_str(), c.value.c_str(), 1);
    EnvSnapshot env;
    env.vars.emplace(std::string(kDetachIdFdVar), c.value);
    EXPECT_EQ(take_detach_id_pipe(env).has_value(), c.taken);
    EXPECT_FALSE(env.contains(kDetachIdFdVar));
    EXPECT_EQ(std::getenv(std::string(kDetachIdFdVar).c_str()), nullptr);
  }

  EnvSnapshot env;
  env.vars.emplace(std::string(kDetachIdFdVar), own);
  auto pipe = take_detach_id_pipe(env);
  ASSERT_TRUE(pipe.has_value());
  (void)write_end.release();  // now held by `pipe`
  tell_run_id(*pipe, "demo-1-2");
  EXPECT_FALSE(pipe->valid());
  char buffer[64] = {};
  // Eight characters of the id plus the newline make 9. The zeroed buffer ends the text for the
  // comparison below.
  EXPECT_EQ(::read(read_end.get(), buffer, sizeof buffer), 9);
  EXPECT_EQ(std::string(buffer), "demo-1-2\n");
}

// The refusal comes before any side effect: nothing is printed and the runs directory is not even
// created.
TEST(Detach, AGraphThatDoesNotLoadStartsNothing) {
  testing::RunStore store;
  RunArgs args;
  args.graph = (store.dir.path() / "missing.yaml").string();
  args.detach = true;
  std::ostringstream out;
  std::ostringstream err;
  auto result = run_detached(args, store.env(), out, err);
  ASSERT_FALSE(result);
  EXPECT_EQ(out.str(), "");
  EXPECT_FALSE(std::filesystem::exists(store.runs()));
}

}  // namespace
}  // namespace tessaloom
