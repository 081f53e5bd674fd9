/*
 * Checks how a process's start time, state, liveness and signal handling are read, first from
 * made-up stat lines and then from live processes. The made-up lines share one builder, so a case
 * varies just the name or the start time. The live cases use the test process itself and forked
 * children, and the order of fork, wait and read decides whether a child is seen as a zombie or as
 * gone. Missing processes and malformed text are expected to give an empty result, or false from
 * the liveness check.
 */
#include "base/proc/process_info.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

// Fields after the name: state, then 18 more before the start time.
std::string stat_line(const std::string& name, const std::string& start) {
  return "4711 (" + name + ") S 1 4711 4711 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 " + start +
         " 1000 200 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0\n";
}

// The value must be a whole unsigned 64-bit number: a leading plus is accepted, but a plus alone,
// a minus or trailing letters refuse the line.
TEST(ProcessStartTime, ParsesTheTwentiethFieldAfterTheLastParenthesis) {
  const std::pair<std::string, std::optional<uint64_t>> cases[] = {
      {stat_line("bash", "123456"), 123456},
      {stat_line("a) b (c", "77"), 77},  // the name holds ") " and blanks
      {stat_line("x", "+42"), 42},
      {stat_line("x", "18446744073709551615"), UINT64_MAX},
      {stat_line("x", "18446744073709551616"), std::nullopt},  // past 64 bits
      {stat_line("x", "-1"), std::nullopt},
      {stat_line("x", "12a"), std::nullopt},
      {stat_line("x", "+"), std::nullopt},
      {"4711 (x) S 1 2 3", std::nullopt},  // too few fields
      {"no parenthesis at all", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(base::parse_stat_start_time(text), expected) << text;
  }
}

TEST(ProcessStartTime, ReadsLiveProcessesAndRefusesMissingOnes) {
  const auto own = base::read_process_start_time(::getpid());
  ASSERT_TRUE(own.has_value());
  EXPECT_GT(*own, 0u);
  EXPECT_EQ(base::read_process_start_time(::getpid()), own);  // stable
  EXPECT_EQ(base::read_process_start_time(0), std::nullopt);
  EXPECT_EQ(base::read_process_start_time(-1), std::nullopt);
  // Linux caps process ids at 4194304, so this number can never belong to a process.
  EXPECT_EQ(base::read_process_start_time(999999999), std::nullopt);
}

TEST(ProcessStat, ReadsTheStateLetterBeforeTheOtherFields) {
  // The name holds a decoy ") Z": a parser that stopped at the first parenthesis would report a
  // zombie here instead of S.
  auto line = stat_line("a) Z (b", "77");
  EXPECT_EQ(base::parse_process_stat(line), (base::ProcessStat{'S', 77}));
  // The last ") S" starts at the closing parenthesis, so two further on is the state letter
  // itself; the name stays untouched.
  line.replace(line.rfind(") S") + 2, 1, "Z");
  const auto zombie = base::parse_process_stat(line);
  ASSERT_TRUE(zombie.has_value());
  EXPECT_TRUE(zombie->ended());
  EXPECT_EQ(base::parse_process_stat("4711 (x) S 1 2 3"), std::nullopt);
  EXPECT_EQ(base::parse_process_stat("4711 (x)"), std::nullopt);
}

// A child that has exited and is not yet reaped still has its entry, as a zombie that has ended.
TEST(ProcessStat, AnUnreapedChildIsAZombie) {
  const auto own = base::read_process_stat(::getpid());
  ASSERT_TRUE(own.has_value());
  EXPECT_FALSE(own->ended());
  EXPECT_EQ(own->start_time, base::read_process_start_time(::getpid()));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit skips the exit handlers and stdio buffers copied from the test runner, which would
  // otherwise run or be flushed twice.
  if (child == 0) ::_exit(0);
  siginfo_t info{};
  // Blocks until the child has ended, while WNOWAIT leaves it unreaped, so the read below finds a
  // zombie without a race.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  const auto zombie = base::read_process_stat(child);
  ASSERT_TRUE(zombie.has_value());
  EXPECT_TRUE(zombie->ended());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(base::read_process_stat(child), std::nullopt);
  EXPECT_EQ(base::read_process_stat(0), std::nullopt);
}

TEST(ProcessAlive, OwnChildBeforeAndAfterReaping) {
  EXPECT_TRUE(base::process_alive(::getpid()));
  EXPECT_FALSE(base::process_alive(0));
  EXPECT_FALSE(base::process_alive(-1));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(base::process_alive(child));
}

void ignore_signal(int) {}

// Whether a process catches a signal is read from its status: true only while a handler of its own
// stands, false at the default or when ignored, nothing for a process that is not there.
TEST(ProcessCatchesSignal, TellsAHandlerFromTheDefault) {
  // SIGRTMIN is 34 with glibc, making this signal 40, which lies past the first 32 bits of a
  // signal mask.
  const int signal = SIGRTMIN + 6;
  struct sigaction handler {};
  handler.sa_handler = ignore_signal;
  sigemptyset(&handler.sa_mask);
  struct sigaction before {};
  ASSERT_EQ(::sigaction(signal, &handler, &before), 0);
  EXPECT_EQ(base::process_catches_signal(::getpid(), signal), true);
  struct sigaction ignored {};
  ignored.sa_handler = SIG_IGN;
  sigemptyset(&ignored.sa_mask);
  ASSERT_EQ(::sigaction(signal, &ignored, nullptr), 0);
  EXPECT_EQ(base::process_catches_signal(::getpid(), signal), false);
  // Puts back the disposition saved in `before`, so the ignored signal does not carry over into
  // later tests.
  ASSERT_EQ(::sigaction(signal, &before, nullptr), 0);
  EXPECT_EQ(base::process_catches_signal(::getpid(), signal), false);
  EXPECT_EQ(base::process_catches_signal(0, signal), std::nullopt);
  EXPECT_EQ(base::process_catches_signal(::getpid(), 0), std::nullopt);
}

}  // namespace
