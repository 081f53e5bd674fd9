/*
 * Runs whole command lines against one sample command tree and checks what comes back: either the
 * matched values, or an exit with its status, output descriptor and text. The tables feed `match`,
 * which puts a program path in front of the arguments and hands them to the parser. Further tests
 * call the version shortcut, the help renderer, the program-name rule and the usage-error builder
 * directly. The expected texts quote the sample's names and descriptions, so a change to the
 * sample usually means a change to them.
 */
#include "base/cmdline/command_line.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/cmdline/help_renderer.hpp"

namespace base::cmdline {
namespace {

// Returns the complaint for a refused value and `nullopt` for an accepted one. The dash is tested
// first, so "-1" is reported as below zero; the digit test alone would call it not a level. The
// empty text needs its own test, because a search for a non-digit finds none in it.
std::optional<std::string> check_level(std::string_view text) {
  if (text.starts_with('-')) return "`" + std::string(text) + "` is below zero";
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return "`" + std::string(text) + "` is not a level";
  }
  return std::nullopt;
}

// The tree the tests share, with each kind of argument they exercise. The order of the top-level
// subcommands matters: the help test takes `go` and `list` by index 0 and 1.
CommandSpec sample() {
  return command("tool", "A sample tool.")
      .with_version("1.2.3")
      .requires_subcommand()
      .subcommand(command("go", "Go somewhere")
                      .arg(positional("target", "TARGET", "Where to go").is_required())
                      .arg(positional("via", "VIA", "A stop on the way"))
                      .arg(option("name", "name", "NAME", "A name for the trip"))
                      .arg(option("file", "file", "FILE", "Read the plan from a file").path())
                      .arg(option("tag", "tag", "k=v", "Tag the trip. Repeatable").is_repeatable())
                      .arg(option("mode", "mode", "MODE", "How to travel")
                               .one_of({{"fast", "Quickly"}, {"slow", "Slowly"}})
                               .defaults_to("fast"))
                      .arg(option("level", "level", "LEVEL", "The level")
                               .negative_numbers()
                               .checked_by(check_level)
                               .defaults_to("1"))
                      .arg(flag("quiet", "quiet", "Say nothing"))
                      .arg(flag("verbose", "verbose", "Say more").short_flag('v')))
      .subcommand(command("list", "List things")
                      .args_exclude_subcommands()
                      .arg(positional("item", "ITEM", "One item"))
                      .subcommand(command("show", "Show one thing")
                                      .arg(positional("id", "ID", "The id").is_required())))
      .subcommand(command("group", "A group of forms")
                      .requires_subcommand()
                      .subcommand(command("alpha", "The first form"))
                      .subcommand(command("beta", "The second form")));
}

// Matches the arguments as if typed after the program's name. They are taken by value, so putting
// the path in front leaves the case's own list unchanged for later use.
std::expected<Matches, ParserExit> match(std::vector<std::string> args) {
  // The parser takes the first element as the program's path; its last component is the "tool"
  // seen in the expected usage lines.
  args.insert(args.begin(), "/usr/local/bin/tool");
  static const CommandSpec spec = sample();
  return match_command_line(spec, args);
}

// A command line that must match, with the checks to run on its result.
struct SuccessCase {
  std::vector<std::string> args;
  std::function<void(const Matches&)> expect;
};

TEST(CommandLineMatch, ReadsValuesFlagsDefaultsAndSubcommands) {
  const std::vector<SuccessCase> cases = {
      {{"go", "home"},
       [](const Matches& m) {
         // The outer result belongs to the root command; the values of a verb sit one level down,
         // and those of a nested verb two.
         const Matches& go = *m.subcommand;
         EXPECT_EQ(go.name, "go");
         EXPECT_EQ(go.get_one("target"), "home");
         EXPECT_EQ(go.get_one("via"), std::nullopt);
         EXPECT_EQ(go.get_one("mode"), "fast");  // default
         EXPECT_EQ(go.get_one("level"), "1");
         EXPECT_FALSE(go.get_flag("quiet"));
         EXPECT_TRUE(go.get_many("tag").empty());
       }},
      {{"go", "--tag", "a=1", "home", "--tag=b=2", "--mode", "slow", "-v", "--quiet", "inn"},
       [](const Matches& m) {
         const Matches& go = *m.subcommand;
         // Only the first "=" separates the name from the value, so "--tag=b=2" gives "b=2".
         // Repeated values keep the order they were given in.
         EXPECT_EQ(go.get_many("tag"), (std::vector<std::string>{"a=1", "b=2"}));
         EXPECT_EQ(go.get_one("mode"), "slow");
         EXPECT_TRUE(go.get_flag("verbose"));
         EXPECT_TRUE(go.get_flag("quiet"));
         // Options may stand between positionals: "home" fills TARGET and "inn" fills VIA,
         // whatever comes in between.
         EXPECT_EQ(go.get_one("via"), "inn");
       }},
      // Everything after "--" is a value, even what looks like an option.
      {{"go", "--", "--name"},
       [](const Matches& m) { EXPECT_EQ(m.subcommand->get_one("target"), "--name"); }},
      // "-" alone and the empty text are values.
      {{"go", "-", ""},
       [](const Matches& m) {
         EXPECT_EQ(m.subcommand->get_one("target"), "-");
         // An empty value that was given is kept apart from a missing one, which reads as
         // `nullopt` in the first case.
         EXPECT_EQ(m.subcommand->get_one("via"), "");
       }},
      // "=" passes a value that starts with a dash.
      {{"go", "x", "--name=-odd"},
       [](const Matches& m) { EXPECT_EQ(m.subcommand->get_one("name"), "-odd"); }},
      // Paths may hold any bytes.
      {{"go", "x", "--file",
        "pl\xff"
        "an"},
       [](const Matches& m) {
         // The literal is split because a hex escape takes every hex digit after it: unsplit, the
         // "a" would become part of the escape. The byte 0xff never occurs in UTF-8, and only an
         // option marked as a path takes it; the exit cases show `--name` refusing it.
         EXPECT_EQ(m.subcommand->get_one("file"),
                   "pl\xff"
                   "an");
       }},
      {{"list"},
       [](const Matches& m) {
         EXPECT_EQ(m.subcommand->get_one("item"), std::nullopt);
         EXPECT_EQ(m.subcommand->subcommand, nullptr);
       }},
      {{"list", "show", "7"},
       [](const Matches& m) {
         // Stops this check before the null pointer would be followed.
         ASSERT_NE(m.subcommand->subcommand, nullptr);
         EXPECT_EQ(m.subcommand->subcommand->name, "show");
         EXPECT_EQ(m.subcommand->subcommand->get_one("id"), "7");
       }},
      {{"group", "beta"},
       [](const Matches& m) { EXPECT_EQ(m.subcommand->subcommand->name, "beta"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto matched = match(c.args);
    // Must be fatal: the next line reads the value, which does not exist when the match ended in
    // an error.
    ASSERT_TRUE(matched.has_value()) << matched.error().text.plain();
    c.expect(*matched);
  }
}

// A command line that must end the program, with fragments its text must contain. In the table,
// help or a version that was asked for goes to descriptor 1 with status 0; everything else goes to
// descriptor 2 with status 2.
struct ExitCase {
  std::vector<std::string> args;
  int status;
  int fd;
  std::vector<std::string> contains;
};

TEST(CommandLineMatch, EndsWithHelpVersionOrUsageError) {
  const std::string go_usage = "Usage: tool go [OPTIONS] <TARGET> [VIA]";
  // Some outcomes rest on the sample's details. "-q" is unknown because `quiet` has no short form.
  // "-1" after `--level` reaches check_level because that option accepts negative numbers, while
  // `--name` refuses it. "list r1 show 7" fails because `list` excludes subcommands once it has an
  // argument of its own, whereas in "list show" the word is taken as the subcommand, not as ITEM.
  // In "\xc3\x28" the first byte announces a two-byte character that the second cannot complete.
  const std::vector<ExitCase> cases = {
      {{}, 2, 2, {"A sample tool.", "Usage: tool <COMMAND>", "Commands:"}},
      {{"--help"}, 0, 1, {"A sample tool.", "  go ", "  help ", "-V, --version"}},
      {{"-h"}, 0, 1, {"Usage: tool <COMMAND>"}},
      {{"--version"}, 0, 1, {"tool 1.2.3\n"}},
      {{"-V"}, 0, 1, {"tool 1.2.3\n"}},
      {{"go", "-h"}, 0, 1, {"Go somewhere", go_usage, "Arguments:", "<TARGET>  Where to go"}},
      {{"help", "go"}, 0, 1, {"Go somewhere", go_usage}},
      {{"help"}, 0, 1, {"A sample tool."}},
      {{"help", "list", "show"}, 0, 1, {"Show one thing", "Usage: tool list show <ID>"}},
      {{"list", "help", "show"}, 0, 1, {"Show one thing"}},
      {{"help", "help"}, 0, 1, {"Usage: tool help [COMMAND]..."}},
      {{"help", "nowhere"}, 2, 2, {"unrecognized subcommand 'nowhere'"}},
      {{"go", "--version"}, 2, 2, {"unexpected argument '--version' found", go_usage}},
      {{"group"}, 2, 2, {"A group of forms", "Usage: tool group <COMMAND>"}},
      {{"grup"}, 2, 2, {"unrecognized subcommand 'grup'", "a similar subcommand exists: 'group'"}},
      {{"go", "x", "--nmae", "n"},
       2,
       2,
       {"unexpected argument '--nmae' found", "a similar argument exists: '--name'"}},
      {{"go", "x", "--zzz"}, 2, 2, {"unexpected argument '--zzz' found", "'-- --zzz'"}},
      {{"go", "x", "-q"}, 2, 2, {"unexpected argument '-q' found"}},
      {{"go"}, 2, 2, {"the following required arguments were not provided:\n  <TARGET>", go_usage}},
      {{"go", "a", "b", "c"}, 2, 2, {"unexpected argument 'c' found"}},
      {{"go", "x", "--name", "a", "--name", "b"},
       2,
       2,
       {"the argument '--name <NAME>' cannot be used multiple times"}},
      {{"go", "x", "--quiet", "--quiet"},
       2,
       2,
       {"the argument '--quiet' cannot be used multiple times"}},
      {{"go", "x", "--quiet=yes"},
       2,
       2,
       {"unexpected value 'yes' for '--quiet' found; no more were expected"}},
      {{"go", "x", "--name"},
       2,
       2,
       {"a value is required for '--name <NAME>' but none was supplied"}},
      // A value that begins with "-" is taken joined by "=", as the tip says.
      {{"go", "x", "--name", "--quiet"},
       2,
       2,
       {"a value is required for '--name <NAME>'",
        "tip: to pass '--quiet' as its value, use '--name=--quiet'"}},
      // A negative number is a value only for an option that accepts one.
      {{"go", "x", "--name", "-1"},
       2,
       2,
       {"a value is required for '--name <NAME>'", "use '--name=-1'"}},
      {{"go", "x", "--level", "-1"},
       2,
       2,
       {"invalid value '-1' for '--level <LEVEL>': `-1` is below zero"}},
      {{"go", "x", "--level", "-0.5e3"}, 2, 2, {"`-0.5e3` is below zero"}},
      {{"go", "x", "--level=abc"}, 2, 2, {"`abc` is not a level"}},
      {{"go", "-1"}, 2, 2, {"unexpected argument '-1' found"}},
      {{"go", "x", "--mode", "FAST"},
       2,
       2,
       {"invalid value 'FAST' for '--mode <MODE>'", "[possible values: fast, slow]"}},
      {{"go", "x", "--mode"}, 2, 2, {"[possible values: fast, slow]"}},
      {{"go", "\xc3\x28"}, 2, 2, {"invalid UTF-8 was detected in the value of '<TARGET>'"}},
      {{"go", "x", "--name", "\xff"}, 2, 2, {"invalid UTF-8", "'--name <NAME>'"}},
      {{"list", "r1", "show", "7"}, 2, 2, {"unexpected argument 'show' found"}},
      {{"list", "show"}, 2, 2, {"<ID>", "Usage: tool list show <ID>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto matched = match(c.args);
    ASSERT_FALSE(matched.has_value());
    const ParserExit& exit = matched.error();
    EXPECT_EQ(exit.status, c.status);
    EXPECT_EQ(exit.fd, c.fd);
    const std::string text = exit.text.plain();
    // Each fragment is looked for on its own, so their order in the text is not checked.
    for (const auto& part : c.contains) EXPECT_NE(text.find(part), std::string::npos) << text;
    // A command line that lacks its subcommand also ends with status 2 on descriptor 2, so the
    // opening "error:" decides whether the closing hint is demanded.
    if (c.status == 2 && c.fd == 2 && text.starts_with("error:")) {
      EXPECT_NE(text.find("For more information, try '--help'."), std::string::npos);
    }
  }
}

// A program answers a command line that asks for its version alone before it builds its model:
// the answer is the parser's own, and every other command line is left to the parser.
TEST(CommandLineMatch, TheVersionAloneIsAnsweredAsTheParserWould) {
  // Only a single argument that is exactly "--version" or "-V" is answered. A joined value, a
  // bundle of short flags, a longer word or a further argument is declined, even where the parser
  // might go on to show the version.
  const struct {
    std::vector<std::string> args;
    bool answered;
  } cases[] = {
      {{"--version"}, true},
      {{"-V"}, true},
      {{}, false},
      {{"--version", "go"}, false},
      {{"go", "--version"}, false},
      {{"--version=1"}, false},
      {{"-Vh"}, false},
      {{"--versions"}, false},
      {{"-v"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // The pointers borrow from the case's strings, which outlive the call.
    std::vector<const char*> argv = {"/usr/local/bin/tool"};
    for (const std::string& arg : c.args) argv.push_back(arg.c_str());
    const auto answer = version_alone(argv, "tool", "1.2.3");
    ASSERT_EQ(answer.has_value(), c.answered);
    if (!answer) continue;
    // The same arguments go through the real parser, and status, descriptor and text are compared,
    // so the shortcut cannot drift from it unnoticed.
    const auto parsed = match(c.args);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(answer->status, parsed.error().status);
    EXPECT_EQ(answer->fd, parsed.error().fd);
    EXPECT_EQ(answer->text.plain(), parsed.error().text.plain());
  }
  const std::vector<const char*> asked = {"tool", "--version"};
  EXPECT_FALSE(version_alone(asked, "tool", "")) << "a root without a version has none to give";
}

TEST(CommandLineHelp, ShowsEveryTextOfTheModel) {
  const CommandSpec spec = sample();
  // The list runs from the root down to the command being described; the usage line needs the
  // whole path to print "tool go". Its pointers refer into `spec`, which must outlive the call.
  const std::string help = render_help({&spec, &spec.subcommands[0]}, "tool").plain();
  for (const std::string part :
       {"Where to go", "A stop on the way", "[VIA]", "--name <NAME>", "A name for the trip",
        "--file <FILE>", "--tag <k=v>", "Tag the trip. Repeatable", "How to travel [default: fast]",
        "Possible values:", "- fast: Quickly", "- slow: Slowly", "The level [default: 1]",
        "--quiet", "Say nothing", "-v, --verbose", "Say more", "-h, --help"}) {
    EXPECT_NE(help.find(part), std::string::npos) << part << "\n" << help;
  }
  // -V exists on the root only.
  EXPECT_EQ(help.find("--version"), std::string::npos);
  const std::string list = render_help({&spec, &spec.subcommands[1]}, "tool").plain();
  // Because `list` excludes subcommands once it has arguments, its usage shows two separate forms,
  // the second indented to line up under the first.
  EXPECT_NE(list.find("Usage: tool list [ITEM]\n       tool list [COMMAND]"), std::string::npos)
      << list;
}

TEST(CommandLineHelp, ColourOnlyInTheAnsiRendering) {
  auto exit = match({"nope"});
  ASSERT_FALSE(exit.has_value());
  // The escape byte opens every ANSI colour sequence, so its absence shows that the plain
  // rendering carries none.
  EXPECT_EQ(exit.error().text.plain().find('\x1b'), std::string::npos);
  // The sequences are bold, then red, then a reset right after the word, so the styling does not
  // run on into the message.
  EXPECT_NE(exit.error().text.ansi().find("\x1b[1m\x1b[31merror:\x1b[0m"), std::string::npos);
}

TEST(CommandLineProgramName, TakesTheLastComponentWhenItIsText) {
  EXPECT_EQ(program_name("/usr/bin/tl", "tool"), "tl");
  EXPECT_EQ(program_name("tl", "tool"), "tl");
  // A trailing slash leaves an empty last component, so the fallback name is used.
  EXPECT_EQ(program_name("/usr/bin/", "tool"), "tool");
  EXPECT_EQ(program_name("", "tool"), "tool");
  // Only the last component has to be valid UTF-8: the bad byte here forces the fallback, while
  // the next line has one in the folder and still gives "tl".
  EXPECT_EQ(program_name("/x/t\xff", "tool"), "tool");
  EXPECT_EQ(program_name("/x\xff/tl", "tool"), "tl");

  const CommandSpec spec = sample();
  // Calls the parser without `match`, which always supplies the same program path. The name in the
  // usage line must come from this path, not from the "tool" in the sample.
  const std::vector<std::string> args = {"./bin/other", "zzz"};
  auto exit = match_command_line(spec, args);
  ASSERT_FALSE(exit.has_value());
  EXPECT_NE(exit.error().text.plain().find("Usage: other <COMMAND>"), std::string::npos);
}

TEST(CommandLineUsageError, RendersAgainstTheNamedCommand) {
  const CommandSpec spec = sample();
  // Builds an error outside of parsing, for a command named by its path below the root. The
  // message is passed bare; the "error: " prefix and the command's usage line are added around it.
  const ParserExit exit = usage_error(spec, {"go"}, "tool", "something was off");
  EXPECT_EQ(exit.status, 2);
  EXPECT_EQ(exit.fd, 2);
  const std::string text = exit.text.plain();
  EXPECT_TRUE(text.starts_with("error: something was off\n")) << text;
  EXPECT_NE(text.find("Usage: tool go [OPTIONS] <TARGET> [VIA]"), std::string::npos);
}

}  // namespace
}  // namespace base::cmdline
