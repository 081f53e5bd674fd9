#include "base/proc/streaming_child.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/eventually.hpp"
#include "base/testing/gate_file.hpp"
#include "base/testing/temp_dir.hpp"

namespace base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

StreamingChild start(std::string script, ChildStdio stdin_mode = ChildStdio::null) {
  ChildSpec spec;
  spec.program = "sh";
  spec.args = {"-c", std::move(script)};
  spec.stdin_mode = stdin_mode;
  auto child = ChildProcess::spawn(spec);
  EXPECT_TRUE(child) << child.error().text;
  return StreamingChild(std::move(*child));
}

// Gone, or dead and left for the system's first process to reap in its own time; waits for it.
bool process_gone(pid_t pid) {
  return testing::eventually([pid] {
    if (::kill(pid, 0) != 0) return true;
    const std::string stat = testing::read_file_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
  });
}

// The process id the child wrote to `file`, once it is there; 0 when it never came.
pid_t read_pid(const std::filesystem::path& file) {
  std::string text;
  if (!testing::eventually([&] { return (text = testing::read_file_text(file)).ends_with('\n'); }))
    return 0;
  return static_cast<pid_t>(std::stol(text));
}

struct OutRead {
  FsResult<StreamEnd> ended;
  std::vector<std::string> lines;
};

// Reads as a reader whose answer is standard output does (the one stream cut into lines), until
// that ends or `until` says.
OutRead read_out_lines(StreamingChild& child, RunUntil until) {
  OutRead read;
  child.set_line_handler(
      [&](OutputStreamId, std::string_view line, Clock::time_point) {
        read.lines.emplace_back(line);
        return false;
      },
      LineStreams::out);
  until.exit = false;
  until.out_end = true;
  read.ended = child.run(until);
  child.set_line_handler({});
  return read;
}

struct SeenLine {
  OutputStreamId stream;
  std::string bytes;
  bool operator==(const SeenLine&) const = default;
};

// Lines reach the handler as they are written, each with its stream and the instant it was
// read: the child writes its second line only once the handler has seen the first two and opened
// the gate, so those came while it ran. A stream's unterminated tail arrives when it ends.
TEST(StreamingChild, LinesOfBothStreamsArriveAsTheyAreWritten) {
  const testing::TempDir dir;
  const testing::GateFile gate(dir.path() / "gate");
  StreamingChild child =
      start("echo one; echo warn >&2; " + gate.shell_wait() + "printf 'two\\ntail'");
  std::vector<SeenLine> seen;
  std::vector<Clock::time_point> times;
  Clock::time_point opened;
  child.set_line_handler([&](OutputStreamId stream, std::string_view line, Clock::time_point at) {
    seen.push_back({stream, std::string(line)});
    times.push_back(at);
    if (line == "warn\n") {
      opened = Clock::now();
      gate.open();
    }
    return false;
  });
  auto ended = child.run({});
  ASSERT_TRUE(ended) << ended.error().text;
  EXPECT_EQ(*ended, StreamEnd::exited);
  EXPECT_TRUE(child.reaped());
  const std::vector<SeenLine> expected = {{OutputStreamId::out, "one\n"},
                                          {OutputStreamId::err, "warn\n"},
                                          {OutputStreamId::out, "two\n"},
                                          {OutputStreamId::out, "tail"}};
  EXPECT_EQ(seen, expected) << child.captured(OutputStreamId::err);
  ASSERT_EQ(times.size(), 4u);
  // Each line is stamped when it was read: the first two before the gate opened, the rest after.
  EXPECT_LE(times[0], times[1]);
  EXPECT_LE(times[1], opened);
  EXPECT_GE(times[2], opened);
  EXPECT_LE(times[2], times[3]);
  EXPECT_EQ(child.captured(OutputStreamId::out), "one\ntwo\ntail");
  EXPECT_EQ(child.captured(OutputStreamId::err), "warn\n");
}

// How a running child's watch ends: its own handler, the caller's stop request, or the
// deadline. The child is left running each time; the stop then ends its whole group, even a
// member that ignores SIGTERM: the grace over, SIGKILL takes them before their sleep ends.
TEST(StreamingChild, AWatchEndsWithoutStoppingAndTheStopReachesTheGroup) {
  enum class By { line, stop_request, deadline };
  const struct {
    By by;
    StreamEnd end;
  } cases[] = {{By::line, StreamEnd::line_ended},
               {By::stop_request, StreamEnd::stopped},
               {By::deadline, StreamEnd::deadline_passed}};
  for (const auto& c : cases) {
    testing::TempDir dir;
    const auto pid_file = dir.path() / "grandchild";
    // The grandchild's sleep outlasts the wait for its end: only the stop can end it in time.
    StreamingChild child = start("trap '' TERM; (trap '' TERM; sleep 300) & echo $! > '" +
                                 pid_file.string() + "'; echo ready; sleep 30");
    std::atomic<bool> stop{false};
    child.set_line_handler([&](OutputStreamId, std::string_view line, Clock::time_point) {
      if (line == "ready\n") stop = true;
      return c.by == By::line && line == "ready\n";
    });
    RunUntil until;
    if (c.by == By::stop_request) until.stop_requested = [&] { return stop.load(); };
    if (c.by == By::deadline) until.deadline = Clock::now() + 300ms;
    auto ended = child.run(until);
    ASSERT_TRUE(ended) << ended.error().text;
    EXPECT_EQ(*ended, c.end);
    EXPECT_FALSE(child.reaped());
    const pid_t grandchild = read_pid(pid_file);
    ASSERT_GT(grandchild, 0);
    child.stop(100ms);
    EXPECT_TRUE(child.reaped());
    EXPECT_EQ(decode_wait_status(*child.raw_status()).signal, SIGKILL);
    EXPECT_TRUE(process_gone(grandchild));
  }
}

// Once the child exited, a pipe something it left holds open keeps the watch only for the
// linger; a drain afterwards returns at its limit, the pipe still open, and the stop then ends
// what was left. The child exits once the leftover has written its line.
TEST(StreamingChild, ALeftoverHoldingThePipesIsLetGoAfterTheLinger) {
  const testing::TempDir dir;
  const testing::GateFile written(dir.path() / "written");
  StreamingChild child = start("(echo late; " + written.shell_open() + "sleep 300) & " +
                               written.shell_wait() + "echo early");
  RunUntil until;
  until.linger_after_exit = 100ms;
  auto ended = child.run(until);
  ASSERT_TRUE(ended) << ended.error().text;
  EXPECT_EQ(*ended, StreamEnd::exited);
  EXPECT_TRUE(child.output_open());
  EXPECT_TRUE(decode_wait_status(*child.raw_status()).exited_with(0));
  ASSERT_TRUE(child.drain(50ms));
  EXPECT_TRUE(child.output_open());  // the leftover's sleep was not waited for
  child.stop(std::nullopt);
  ASSERT_TRUE(child.drain(std::nullopt));  // the group's end closes the pipes
  EXPECT_EQ(child.captured(OutputStreamId::out).size(), std::string("early\nlate\n").size());
}

// A reader whose answer is standard output is done when that ends, however long the child keeps
// standard error open and runs on.
TEST(StreamingChild, TheEndOfStandardOutputAloneCanEndTheWatch) {
  StreamingChild child = start("echo warn >&2; echo answer; exec >&-; sleep 30");
  const OutRead read = read_out_lines(child, {});
  ASSERT_TRUE(read.ended) << read.ended.error().text;
  EXPECT_EQ(*read.ended, StreamEnd::output_closed);
  EXPECT_FALSE(child.reaped());
  EXPECT_EQ(read.lines, std::vector<std::string>{"answer\n"});
  child.stop(std::nullopt);
  ASSERT_TRUE(child.drain(std::nullopt));
  EXPECT_EQ(child.captured(OutputStreamId::err), "warn\n");
}

// A reader of standard output alone with a linger is let go once the child exited and the
// linger passed, whatever it left holding that output; a later run that waits for the exit has
// it already, and the stop then ends what was left.
TEST(StreamingChild, AReaderOfTheOutputWithALingerIsLetGoAfterTheExit) {
  const testing::TempDir dir("streaming-child");
  const auto pid_file = dir.path() / "helper";
  StreamingChild child =
      start("echo answer; sleep 300 & echo $! > '" + pid_file.string() + "'; exit 3");
  const auto started = Clock::now();
  const OutRead read = read_out_lines(child, {.linger_after_exit = 200ms});
  ASSERT_TRUE(read.ended) << read.ended.error().text;
  EXPECT_EQ(*read.ended, StreamEnd::exited);
  EXPECT_LT(Clock::now() - started, 60s);
  EXPECT_EQ(read.lines, std::vector<std::string>{"answer\n"});
  ASSERT_TRUE(child.reaped());
  EXPECT_TRUE(decode_wait_status(*child.raw_status()).exited_with(3));
  EXPECT_TRUE(child.output_open());

  RunUntil then;
  then.linger_after_exit = 200ms;
  const auto ended = child.run(then);
  ASSERT_TRUE(ended) << ended.error().text;
  EXPECT_EQ(*ended, StreamEnd::exited);
  EXPECT_LT(Clock::now() - started, 60s);

  const pid_t helper = read_pid(pid_file);
  ASSERT_GT(helper, 0);
  child.stop(std::nullopt);
  EXPECT_TRUE(process_gone(helper));
}

// While alive, the system reaps this process's children itself, so a wait for one finds none.
class ChildrenReapedBySystem {
 public:
  ChildrenReapedBySystem() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGCHLD, &ignore, &before_);
  }
  ~ChildrenReapedBySystem() { ::sigaction(SIGCHLD, &before_, nullptr); }
  ChildrenReapedBySystem(const ChildrenReapedBySystem&) = delete;
  ChildrenReapedBySystem& operator=(const ChildrenReapedBySystem&) = delete;

 private:
  struct sigaction before_ {};
};

// A read that fails ends its stream as its end does but keeps the system's text, which an
// exchange is refused with; so does a wait that fails.
TEST(StreamingChild, FailedReadsAndWaitsKeepTheSystemsText) {
  // A directory in place of the output pipe: every read of it fails.
  auto unreadable = [](std::string script) {
    ChildSpec spec;
    spec.program = "sh";
    spec.args = {"-c", std::move(script)};
    auto child = ChildProcess::spawn(spec);
    EXPECT_TRUE(child) << child.error().text;
    child->stdout_pipe() = UniqueFd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return std::move(*child);
  };
  {
    StreamingChild child(unreadable("echo warn >&2; echo lost"));
    auto ended = child.run({});
    ASSERT_TRUE(ended) << ended.error().text;
    EXPECT_EQ(*ended, StreamEnd::exited);
    ASSERT_TRUE(child.read_error(OutputStreamId::out));
    EXPECT_EQ(child.read_error(OutputStreamId::out)->text, "Is a directory (os error 21)");
    EXPECT_FALSE(child.read_error(OutputStreamId::err));
    EXPECT_EQ(child.captured(OutputStreamId::err), "warn\n");
  }
  {
    ChildProcess child = unreadable("echo warn >&2");
    auto exchanged = exchange_with_child(child, "");
    ASSERT_FALSE(exchanged);
    EXPECT_EQ(exchanged.error().text, "Is a directory (os error 21)");
  }
  ChildrenReapedBySystem reaped_by_system;
  StreamingChild child = start("exit 0");
  auto ended = child.run({});
  ASSERT_TRUE(ended) << ended.error().text;
  EXPECT_EQ(*ended, StreamEnd::wait_failed);
  ASSERT_TRUE(child.wait_error());
  EXPECT_EQ(child.wait_error()->text, "No child processes (os error 10)");
  child.stop(std::nullopt);
  EXPECT_FALSE(child.reaped());
  EXPECT_TRUE(child.wait_error());

  // A reader with a linger takes the child that cannot be waited for as gone.
  StreamingChild reader = start("sleep 300 & exit 0");
  RunUntil until;
  until.exit = false;
  until.linger_after_exit = 100ms;
  ended = reader.run(until);
  ASSERT_TRUE(ended) << ended.error().text;
  EXPECT_EQ(*ended, StreamEnd::exited);
  EXPECT_TRUE(reader.output_open());
  ASSERT_TRUE(reader.wait_error());
  EXPECT_EQ(reader.wait_error()->text, "No child processes (os error 10)");
  reader.stop(std::nullopt);
}

// The capped capture keeps the head of a stream, while the handler still sees every line whole.
TEST(StreamingChild, TheCapBoundsTheCaptureButNotTheLines) {
  StreamingChild child = start("head -c 100000 /dev/zero | tr '\\0' x; echo; echo end");
  child.set_output_cap(1000);
  std::vector<std::size_t> lengths;
  child.set_line_handler([&](OutputStreamId, std::string_view line, Clock::time_point) {
    lengths.push_back(line.size());
    return false;
  });
  auto ended = child.run({});
  ASSERT_TRUE(ended) << ended.error().text;
  EXPECT_EQ(child.captured(OutputStreamId::out), std::string(1000, 'x'));
  EXPECT_TRUE(child.cut(OutputStreamId::out));
  EXPECT_FALSE(child.cut(OutputStreamId::err));
  EXPECT_EQ(lengths, (std::vector<std::size_t>{100001, 4}));
}

// A request kept open: the child answers its first line while its input stays open, and the
// watch ends on the answer, not on the output's end.
TEST(StreamingChild, ARequestKeptOpenLetsTheAnswerEndTheWatch) {
  StreamingChild child = start("read line; echo \"got $line\"; cat >/dev/null", ChildStdio::pipe);
  child.set_request("hello\n", true);
  std::string answer;
  child.set_line_handler([&](OutputStreamId, std::string_view line, Clock::time_point) {
    answer = line;
    return true;
  });
  RunUntil until;
  until.exit = false;
  until.deadline = Clock::now() + testing::kHangBound;
  auto ended = child.run(until);
  ASSERT_TRUE(ended) << ended.error().text;
  EXPECT_EQ(*ended, StreamEnd::line_ended);
  EXPECT_EQ(answer, "got hello\n");
  EXPECT_TRUE(child.process().stdin_pipe().valid());
  child.process().stdin_pipe().reset();  // `cat` ends at end of input
  auto status = child.process().wait_for(testing::kHangBound);
  ASSERT_TRUE(status && *status);
  EXPECT_TRUE((*status)->exited_with(0));
}

// A newline-free flood past the line bound ends the watch instead of growing a held line; the
// lines before it were handed on, and standard error, only captured, keeps its head and tail.
TEST(StreamingChild, ALineBoundEndsAFloodAndStandardErrorKeepsHeadAndTail) {
  StreamingChild child = start(
      "echo first; head -c 100000 /dev/zero | tr '\\0' e >&2; head -c 3000000 /dev/zero | "
      "tr '\\0' x; echo; echo never");
  child.set_line_limit(64 * 1024);
  child.set_head_tail_capture(OutputStreamId::err, BoundedCapture("reader", 10, 10));
  std::vector<SeenLine> seen;
  child.set_line_handler(
      [&](OutputStreamId stream, std::string_view line, Clock::time_point) {
        seen.push_back({stream, std::string(line)});
        return false;
      },
      LineStreams::out);
  auto ended = child.run({});
  ASSERT_TRUE(ended) << ended.error().text;
  EXPECT_EQ(*ended, StreamEnd::line_too_long);
  EXPECT_EQ(child.overlong(), OutputStreamId::out);
  EXPECT_EQ(seen, (std::vector<SeenLine>{{OutputStreamId::out, "first\n"}}));
  child.stop(std::nullopt);
  ASSERT_TRUE(child.drain(std::nullopt));
  EXPECT_EQ(seen.size(), 1u);  // nothing of the stream after the flood reaches the handler
  EXPECT_TRUE(child.cut(OutputStreamId::err));
  EXPECT_EQ(child.take_captured(OutputStreamId::err),
            "eeeeeeeeee\n[reader: 99980 byte(s) of output left out here]\neeeeeeeeee");
}

// The steps of a stop: a child that exits on its own within the first wait gets no signal; one
// that does not is sent SIGTERM alone (its trap answers it), and the group's SIGKILL then takes
// the grandchild that ignores SIGTERM at once, not after the grace, which outlasts its sleep.
TEST(StreamingChild, StopStepsWaitThenSignalTheChildThenKillTheGroup) {
  testing::TempDir dir;
  const auto pid_file = dir.path() / "grandchild";
  const auto finished = dir.path() / "finished";
  {
    StreamingChild child = start("sleep 0.1; exit 3");
    child.stop(
        StopSteps{.own_exit = testing::kHangBound, .term_grace = 5s, .term_child_only = true});
    EXPECT_TRUE(decode_wait_status(*child.raw_status()).exited_with(3));
  }
  // The trap stands before the process id is written, so the stop cannot come before it.
  StreamingChild child = start(
      "trap 'exit 7' TERM; sh -c 'trap \"\" TERM; sleep 30; : > \"$0\"' '" + finished.string() +
      "' & echo $! > '" + pid_file.string() + "'; while :; do sleep 0.05; done");
  const pid_t grandchild = read_pid(pid_file);
  ASSERT_GT(grandchild, 0);
  child.stop(StopSteps{.own_exit = 50ms, .term_grace = 2min, .term_child_only = true});
  EXPECT_TRUE(decode_wait_status(*child.raw_status()).exited_with(7));
  EXPECT_TRUE(process_gone(grandchild));
  EXPECT_FALSE(std::filesystem::exists(finished)) << "the grandchild's sleep was waited out";
}

}  // namespace
}  // namespace base
