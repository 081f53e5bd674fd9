#include "base/proc/process_table.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "base/proc/child_process.hpp"
#include "base/proc/process_info.hpp"
#include "base/testing/eventually.hpp"

namespace {

TEST(ProcessTable, ProcessIdsAreWholeDecimalNumbers) {
  const std::pair<std::string, std::optional<pid_t>> cases[] = {
      {"1", 1},
      {"4711", 4711},
      {"2147483647", 2147483647},
      {"", std::nullopt},
      {"self", std::nullopt},
      {"+1", std::nullopt},
      {"1x", std::nullopt},
      {"2147483648", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(base::parse_pid(text), expected) << text;
}

TEST(ProcessTable, StatLinksAreTheFieldsAfterTheLastParenthesis) {
  const auto links = base::parse_stat_links("42 (a) b) S 7 42 40 0 -1");
  ASSERT_TRUE(links.has_value());
  EXPECT_EQ(links->state, 'S');
  EXPECT_EQ(links->parent, 7);
  EXPECT_EQ(links->group, 42);
  EXPECT_EQ(links->session, 40);
  EXPECT_FALSE(base::parse_stat_links("42 (a) S 7 42").has_value());    // too few fields
  EXPECT_FALSE(base::parse_stat_links("42 (a) S 7 x 40").has_value());  // not an id
  EXPECT_FALSE(base::parse_stat_links("no parenthesis 1 2 3").has_value());

  const auto own = base::read_stat_text(::getpid());
  ASSERT_TRUE(own.has_value());
  const auto own_links = base::parse_stat_links(*own);
  ASSERT_TRUE(own_links.has_value());
  EXPECT_EQ(own_links->parent, ::getppid());
  EXPECT_EQ(own_links->group, ::getpgrp());
}

// A command is shown as a user reads it: its arguments joined by blanks, cut at the bound with
// an ellipsis, control and bidirectional characters escaped (an agent chooses them, the terminal
// must not obey them); a process that has ended shows nothing.
TEST(ProcessTable, CommandsReadAsAUserReadsThem) {
  base::ChildSpec spec;
  // sleep itself would refuse the extra arguments and end at once; a shell keeps them and lives.
  spec.program = "/bin/sh";
  spec.args = {"-c", "sleep 300; :", "two words", std::string("tab\there"),
               "gpj.\u202eexe\u0085\x1b[2J\xff"};
  auto child = base::ChildProcess::spawn(spec);
  ASSERT_TRUE(child.has_value()) << child.error().text;
  // The spawn returns once the exec has begun, but the kernel shows the new arguments a moment
  // later; until then the process reads by its name alone.
  std::string command = base::read_process_command(child->pid());
  while (command == "[sh]") command = base::read_process_command(child->pid());
  EXPECT_EQ(command,
            "/bin/sh -c sleep 300; : two words tab\\u{9}here "
            "gpj.\\u{202e}exe\\u{85}\\u{1b}[2J\uFFFD");
  EXPECT_EQ(base::read_process_command(child->pid(), 10), "/bin/sh -c...");
  child->kill_group(SIGKILL);
  ASSERT_TRUE(child->wait().has_value());
  EXPECT_EQ(base::read_process_command(child->pid()), "");
  EXPECT_EQ(base::read_process_command(0), "");
}

// A process without arguments (here a zombie) shows the name it gave itself, escaped the same way.
TEST(ProcessTable, ANameWithoutArgumentsIsEscapedToo) {
  base::ChildSpec spec;
  spec.program = "/bin/sh";
  // The shell renames itself and exits; unreaped, it keeps only its stat line's name.
  spec.args = {"-c", "printf 'a\\342\\200\\256b\\033' > /proc/self/comm; exit 0"};
  auto child = base::ChildProcess::spawn(spec);
  ASSERT_TRUE(child.has_value()) << child.error().text;
  ASSERT_TRUE(base::testing::eventually([&] {
    const auto stat = base::read_process_stat(child->pid());
    return stat && stat->ended();
  }));
  EXPECT_EQ(base::read_process_command(child->pid()), "[a\\u{202e}b\\u{1b}]");
  ASSERT_TRUE(child->wait().has_value());
}

}  // namespace
