// The `run` subcommand of the built program, on graphs whose members never take a turn.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "run_test_support.hpp"

// POSIX leaves this declaration to the program; start() copies the child's environment from it.
extern char** environ;

namespace tessaloom {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBinary = TESSALOOM_BINARY_DIR "/app/tessaloom";

// A graph whose foreground member is deferred for an hour and one member waiting on it: nothing
// takes a turn until the run is cancelled.
constexpr const char* kDeferredGraph = R"(version: 8
name: Never Turns
members:
  watch:
    kind: bridlewick
    bridlewick_config: h.toml
    background: false
    schedule: {every: 3600}
  after:
    kind: bridlewick
    bridlewick_config: h.toml
    deps: [watch]
)";

// Each test has its own directory, which serves the child as working directory and holds its state
// under `runs`. The usual order is start, wait_for_run, cancel, then wait_exit on the first pid,
// and only then reading what the run wrote.
class RunVerbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_file(dir_.path() / "h.toml", "# a harness configuration\n");
    testing::write_file(dir_.path() / "graph.yaml", kDeferredGraph);
  }

  // Starts the program with `args`, its standard output on `out_fd`; gives its pid.
  pid_t start(const std::vector<std::string>& args, int out_fd) {
    std::vector<std::string> env_entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      // An inherited value is dropped so that the entry appended below is the only one; with two
      // entries of one name, which of them the child sees would be uncertain.
      if (std::string(*entry).starts_with("TESSALOOM_STATE_DIR=")) continue;
      env_entries.emplace_back(*entry);
    }
    env_entries.push_back("TESSALOOM_STATE_DIR=" + runs().string());
    std::vector<std::string> argv_entries{kBinary};
    argv_entries.insert(argv_entries.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    // The pointers lead into the strings' own buffers, so both string vectors must be complete by
    // now: growing one later could move its strings and leave these dangling.
    for (auto& a : argv_entries) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate on standard output does not inherit close-on-exec, so it survives into the
    // child while the O_CLOEXEC original closes there.
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    // Lets the tests name `graph.yaml` by a relative path.
    posix_spawn_file_actions_addchdir_np(&actions, dir_.path().c_str());
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, kBinary, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  static int wait_exit(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Death by a signal becomes 128 plus its number, as in a shell: SIGTERM (15) gives 143, which
    // cannot be mistaken for a clean 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // The run directory once the run has recorded itself.
  std::filesystem::path wait_for_run() {
    // 500 looks 10 ms apart, so about five seconds before giving up.
    for (int i = 0; i < 500; ++i) {
      std::error_code ignored;
      // Until the program has made the runs directory, opening it fails; the error code turns that
      // into an empty loop instead of an exception.
      for (const auto& entry : std::filesystem::directory_iterator(runs(), ignored)) {
        if (std::filesystem::exists(entry.path() / "record.json")) return entry.path();
      }
      std::this_thread::sleep_for(10ms);
    }
    // This failure does not end the test, so callers must assert that the returned path is not
    // empty.
    ADD_FAILURE() << "the run never recorded itself";
    return {};
  }

  // Cancels the run as an operator would, with the program's own `cancel`.
  void cancel(const std::filesystem::path& run_dir) {
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // The run is named by its directory's name, and start() gives this second process the same
    // state directory to find it in.
    EXPECT_EQ(wait_exit(start({"cancel", run_dir.filename().string()}, null_fd)), 0);
    ::close(null_fd);
  }

  std::filesystem::path runs() const { return dir_.path() / "runs"; }

  testing::TempDir dir_;
};

// The caller closes the descriptor; if the open fails it is -1.
int temp_fd(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

TEST_F(RunVerbTest, EventsReachTheRunFileAndStandardOutputUntilCancelled) {
  const int out = temp_fd(dir_.path() / "out.ndjson");
  const pid_t pid = start({"run", "graph.yaml", "--task", "t"}, out);
  const auto run_dir = wait_for_run();
  ASSERT_FALSE(run_dir.empty());
  // The record can be there before the events are, so the pause leaves time for `member-started`,
  // which must come ahead of the cancellation.
  std::this_thread::sleep_for(150ms);
  cancel(run_dir);
  EXPECT_EQ(wait_exit(pid), 0);
  ::close(out);

  const std::string events = testing::read_file(run_dir / "events.jsonl");
  // Compared as raw text, so even a difference in spacing or key order between the two outputs
  // fails.
  EXPECT_EQ(testing::read_file(dir_.path() / "out.ndjson"), events);
  const auto lines = testing::read_json_lines(events);
  EXPECT_EQ(testing::kinds_of(lines),
            (std::vector<std::string>{"graph-started", "member-started", "graph-settled"}));
  EXPECT_EQ(lines[1]["labels"]["member"], "watch");
  // The graph sets no start_after of its own; the first delay equals the schedule's 3600-second
  // interval.
  EXPECT_EQ(lines[1]["payload"]["start_after"], 3600);
  // Only the waiting member is listed, skipped because of `watch`; `watch` itself has no entry.
  EXPECT_EQ(lines[2]["payload"].dump(),
            R"j({"exit_code":0,"members":{"after":"skipped (watch)"}})j");
  const auto record = base::Json::parse(testing::read_file(run_dir / "record.json"));
  EXPECT_EQ(record["exit_code"], 0);
  EXPECT_EQ(testing::read_file(run_dir / "signals" / "quiescent"), "quiescent");
}

TEST_F(RunVerbTest, TextOutputRendersTheSameEvents) {
  const int out = temp_fd(dir_.path() / "out.txt");
  const pid_t pid = start({"run", "graph.yaml", "--task", "t", "--output", "text"}, out);
  const auto run_dir = wait_for_run();
  ASSERT_FALSE(run_dir.empty());
  std::this_thread::sleep_for(150ms);
  cancel(run_dir);
  EXPECT_EQ(wait_exit(pid), 0);
  ::close(out);

  const std::string text = testing::read_file(dir_.path() / "out.txt");
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Fatal, because the lines are indexed below.
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_NE(lines[0].find(" graph-started Never Turns"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" watch member-started "), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(" graph-settled "), std::string::npos) << lines[2];
  // The text format changes standard output alone: the run file still parses as three JSON events.
  EXPECT_EQ(testing::read_json_lines(testing::read_file(run_dir / "events.jsonl")).size(), 3u);
}

TEST_F(RunVerbTest, AReaderThatGoesAwayLeavesTheRunFileComplete) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const pid_t pid = start({"run", "graph.yaml", "--task", "t"}, fds[1]);
  ::close(fds[1]);
  // `| head -1`: read one line, then close the pipe.
  std::string first;
  // Reading byte by byte stops exactly at the newline. Once the read end is closed, the child's
  // later writes to standard output have no reader.
  char c = 0;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') first.push_back(c);
  ::close(fds[0]);
  EXPECT_NE(first.find("\"graph-started\""), std::string::npos);

  const auto run_dir = wait_for_run();
  ASSERT_FALSE(run_dir.empty());
  std::this_thread::sleep_for(150ms);
  cancel(run_dir);
  // A child killed by SIGPIPE (13) would show up here as 141.
  EXPECT_EQ(wait_exit(pid), 0);
  const auto lines = testing::read_json_lines(testing::read_file(run_dir / "events.jsonl"));
  EXPECT_EQ(testing::kinds_of(lines),
            (std::vector<std::string>{"graph-started", "member-started", "graph-settled"}));
}

TEST_F(RunVerbTest, AMemberThatWouldNeedAnEngineEndsUnstartable) {
  // Replaces the graph from SetUp with one that has no schedule, so the member is due at once and
  // the run ends by itself, without a cancel.
  testing::write_file(dir_.path() / "graph.yaml",
                      "version: 8\nname: plain\nmembers:\n  a:\n    kind: bridlewick\n"
                      "    bridlewick_config: h.toml\n");
  const int out = temp_fd(dir_.path() / "out.ndjson");
  EXPECT_EQ(wait_exit(start({"run", "graph.yaml", "--task", "t"}, out)), 1);
  ::close(out);
  const auto lines = testing::read_json_lines(testing::read_file(dir_.path() / "out.ndjson"));
  ASSERT_EQ(testing::kinds_of(lines), (std::vector<std::string>{"graph-started", "member-started",
                                                                "member-died", "graph-settled"}));
  EXPECT_EQ(lines[2]["payload"]["rule"], "unstartable");
  const std::string outcome = lines[3]["payload"]["members"]["a"];
  EXPECT_TRUE(outcome.starts_with("unstartable (this build has no harness member engine yet"));
}

}  // namespace
}  // namespace tessaloom
