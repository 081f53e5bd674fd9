/*
 * Checks in-process how a command line turns into an invocation, and what a refused one prints and
 * exits with. Each line goes through `parse`, which builds the command model, matches the
 * arguments against it and reads the matches into an `Invocation`. The outcome lands in one of two
 * optionals: the tables of good lines compare the invocation, while the error and help tests read
 * the exit's status, descriptor and plain text. The last test skips the matcher and hands the
 * reader matches built by hand. The tests share no state, since the model is built anew for each
 * parse.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "app/cli/cli_model.hpp"
#include "app/cli/render_format.hpp"
#include "app/verbs/cancel.hpp"
#include "app/verbs/health.hpp"
#include "app/verbs/history.hpp"
#include "app/verbs/interrupt.hpp"
#include "app/verbs/maintenance.hpp"
#include "app/verbs/persona.hpp"
#include "app/verbs/run.hpp"
#include "app/verbs/smoke.hpp"
#include "app/verbs/sweep.hpp"
#include "app/verbs/trigger.hpp"
#include "app/verbs/validate.hpp"
#include "base/cmdline/command_line.hpp"
#include "base/json/json.hpp"

namespace tessaloom {
namespace {

using base::cmdline::ParserExit;

// What one command line came to. `command` is set when the line was read to the end, `exit` when
// the matcher stopped it, either for an error or to show help. Both are empty after a reader
// failure, which `parse` has then already recorded against the test.
struct Parsed {
  std::optional<Invocation> command;
  std::optional<ParserExit> exit;
};

Parsed parse(std::vector<std::string> args) {
  // The matcher takes the program's name as the first element, as in argv, so the cases list only
  // what follows it: {"run", "g.yaml"} is matched as {"tessaloom", "run", "g.yaml"}.
  args.insert(args.begin(), "tessaloom");
  const auto model = build_cli_command();
  auto matches = base::cmdline::match_command_line(model, args);
  // A request for help comes back on this path too, so a set `exit` does not by itself mean an
  // error. Callers have to look at its status: 0 for `help run`, 2 for a usage error.
  if (!matches) return {std::nullopt, std::move(matches.error())};
  auto command = parse_cli_command(*matches);
  // A line the matcher accepted but the reader refuses means the two disagree about the model.
  // ADD_FAILURE records that and carries on, where a fatal assertion would not compile in a
  // function that returns a value. The empty result then fails the caller's own ASSERT as well.
  if (!command) {
    ADD_FAILURE() << "reading the matches failed: " << command.error().message;
    return {};
  }
  return {std::move(*command), std::nullopt};
}

// The invocation that parsing should give: `args` bound to `handler`.
template <typename Args>
Invocation bound(VerbResult (*handler)(const Args&, const VerbContext&),
                 std::type_identity_t<Args> args) {
  // `Args` is deduced from the handler alone, because std::type_identity_t keeps the second
  // parameter out of deduction. That is what lets a case pass a braced list such as {"r1", "w"}
  // and have it become the record the handler takes.
  return Invocation(std::move(args), handler);
}

// Fields other than the graph keep the record's defaults, so comparing with this also shows that a
// bare `run g.yaml` sets nothing else.
RunArgs run_of(std::string graph) {
  RunArgs args;
  args.graph = std::move(graph);
  return args;
}

// One accepted line and the whole invocation it must give, compared with `==` rather than field by
// field.
struct CommandCase {
  std::vector<std::string> args;
  Invocation expected;
};

TEST(CliParse, ReadsEverySubcommandIntoItsRecord) {
  RunArgs labelled = run_of("g.yaml");
  // The case gives its two labels on either side of a `--set`, so this list holds repeats to being
  // gathered in the order given, whatever stands between them.
  labelled.label = {"a=1", "b=2"};
  labelled.set = {"x=1"};
  // The case for this record puts the graph last, after the options and the valueless `--detach`,
  // so it also shows that `--detach` does not swallow the word behind it.
  RunArgs full = run_of("https://example.test/g.yaml");
  full.task = "do it";
  full.task_file = "task\xff.txt";  // paths need not be UTF-8
  full.dir = "/work";
  full.event_filter = "{\"include\":[]}";
  full.output = RenderFormat::Text;
  full.detach = true;

  // The sweep rows give the age in hours and expect it in seconds: 0.5 becomes 1'800, and the
  // default of 24 becomes 86'400. Negative zero counts as zero, whether joined by `=` or given as
  // a word of its own, which must be taken as the option's value and not as a flag. In the history
  // rows a plain word is a run, while `show` opens the nested form and leaves the run empty.
  const std::vector<CommandCase> cases = {
      {{"run", "g.yaml"}, bound(run_verb, run_of("g.yaml"))},
      {{"run", "g.yaml", "--label", "a=1", "--set", "x=1", "--label", "b=2"},
       bound(run_verb, labelled)},
      {{"run", "--task", "do it", "--task-file", "task\xff.txt", "--dir", "/work", "--event-filter",
        "{\"include\":[]}", "--output", "text", "--detach", "https://example.test/g.yaml"},
       bound(run_verb, full)},
      {{"validate", "g.yaml"}, bound(validate_verb, {"g.yaml"})},
      {{"trigger", "r1", "w"}, bound(trigger_verb, {"r1", "w"})},
      {{"reset-timer", "r1", "w"}, bound(reset_timer_verb, {"r1", "w"})},
      {{"cancel", "r1"}, bound(cancel_verb, {"r1", std::nullopt, false})},
      {{"cancel", "r1", "w", "--kill"}, bound(cancel_verb, {"r1", "w", true})},
      {{"interrupt", "r1", "w"}, bound(interrupt_verb, {"r1", "w", std::nullopt, std::nullopt})},
      {{"interrupt", "r1", "w", "--input", "stop", "--input-file", "f"},
       bound(interrupt_verb, {"r1", "w", "stop", std::filesystem::path("f")})},
      {{"history"}, bound(history_verb, {std::nullopt, std::nullopt})},
      {{"history", "r1"}, bound(history_verb, {"r1", std::nullopt})},
      {{"history", "show", "r7"}, bound(history_verb, {std::nullopt, HistoryShow{"r7"}})},
      {{"health"}, bound(health_verb, {})},
      {{"smoke"}, bound(smoke_verb, {std::nullopt})},
      {{"smoke", "--dir", "/tmp/s"}, bound(smoke_verb, {std::filesystem::path("/tmp/s")})},
      {{"sweep"}, bound(sweep_verb, {false, Duration{86'400, 0}, RenderFormat::Text})},
      {{"sweep", "--dry-run", "--min-age-hours", "0.5", "--format", "json"},
       bound(sweep_verb, {true, Duration{1'800, 0}, RenderFormat::Json})},
      {{"sweep", "--min-age-hours", "0"},
       bound(sweep_verb, {false, Duration{0, 0}, RenderFormat::Text})},
      {{"sweep", "--min-age-hours=-0"},
       bound(sweep_verb, {false, Duration{0, 0}, RenderFormat::Text})},
      {{"sweep", "--min-age-hours", "-0"},
       bound(sweep_verb, {false, Duration{0, 0}, RenderFormat::Text})},
      {{"persona", "new", "critic"}, bound(persona_verb, {PersonaNew{"critic"}})},
      {{"persona", "validate", "p\xff.yaml"},
       bound(persona_verb, {PersonaValidate{std::filesystem::path("p\xff.yaml")}})},
  };
  for (const auto& c : cases) {
    // Every failure below then names its arguments, which the plain true-or-false comparison at
    // the end of the loop would not.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Parsed parsed = parse(c.args);
    // The streamed text is evaluated only when the assertion fails, so `exit` is dereferenced only
    // when it holds a value.
    ASSERT_FALSE(parsed.exit.has_value()) << parsed.exit->text.plain();
    // Fatal, because the next line dereferences the command.
    ASSERT_TRUE(parsed.command.has_value());
    EXPECT_TRUE(*parsed.command == c.expected);
  }
}

// A refused line and the pieces its message must hold. Each piece is searched for on its own, so
// their order in the message is not checked and each missing one is reported separately.
struct ErrorCase {
  std::vector<std::string> args;
  std::vector<std::string> contains;
};

TEST(CliParse, RefusesBadCommandLinesAsUsageErrors) {
  // The `{}` here is a plain marker that `age` replaces by hand, not a format call.
  const std::string hours = "invalid value '{}' for '--min-age-hours <HOURS>': ";
  // Joins the option's prefix and the reason into one piece, so the two must stand next to each
  // other in the message. age("-1", ...) runs `sweep --min-age-hours -1` and looks for "invalid
  // value '-1' for '--min-age-hours <HOURS>': `-1` is not a non-negative number of hours".
  auto age = [&](const std::string& value, const std::string& reason) {
    std::string prefix = hours;
    prefix.replace(prefix.find("{}"), 2, value);
    return ErrorCase{{"sweep", "--min-age-hours", value}, {prefix + reason}};
  };
  // Some rows mark a border. `JSON` is refused because format names are matched by case. The byte
  // 0xff is refused in the graph, though a task file's path may hold it. `-V` and `--version` are
  // unknown after a verb. `1e400` is beyond the range of a double and gets the same reason as
  // `inf`, while an empty value or a leading space is no number at all.
  const std::vector<ErrorCase> cases = {
      {{"run"}, {"<GRAPH>", "Usage: tessaloom run [OPTIONS] <GRAPH>"}},
      {{"run", "g", "--output", "JSON"},
       {"invalid value 'JSON' for '--output <OUTPUT>'", "[possible values: json, text]"}},
      {{"run", "g", "--task", "a", "--task", "b"},
       {"the argument '--task <TASK>' cannot be used multiple times"}},
      {{"run", "g", "--detach=yes"}, {"unexpected value 'yes' for '--detach'"}},
      {{"run", "g", "--detach", "--detach"}, {"'--detach' cannot be used multiple times"}},
      {{"run", "\xff"}, {"invalid UTF-8 was detected in the value of '<GRAPH>'"}},
      {{"run", "g", "--task", "t\xc3"}, {"invalid UTF-8", "'--task <TASK>'"}},
      {{"run", "g", "--version"}, {"unexpected argument '--version' found"}},
      {{"run", "g", "-V"}, {"unexpected argument '-V' found"}},
      {{"validate"}, {"<GRAPH>"}},
      {{"validate", "a", "b"}, {"unexpected argument 'b' found"}},
      {{"trigger", "r1"}, {"the following required arguments were not provided", "<MEMBER>"}},
      {{"reset-timer"}, {"<RUN>", "<MEMBER>"}},
      {{"health", "now"}, {"unexpected argument 'now' found", "Usage: tessaloom health"}},
      {{"health", "--now"}, {"unexpected argument '--now' found"}},
      {{"cancel"}, {"<RUN>"}},
      {{"cancel", "r1", "--kill", "--kill"}, {"'--kill' cannot be used multiple times"}},
      {{"interrupt", "r1"}, {"<MEMBER>"}},
      {{"history", "r1", "show", "r7"}, {"unexpected argument 'show' found"}},
      {{"history", "show"}, {"<ID>", "Usage: tessaloom history show <ID>"}},
      {{"persona", "new"}, {"<NAME>"}},
      {{"persona", "old"}, {"unrecognized subcommand 'old'"}},
      {{"sweep", "--format", "JSON"}, {"[possible values: json, text]"}},
      {{"sweep", "--min-age-hours"}, {"a value is required for '--min-age-hours <HOURS>'"}},
      age("-1", "`-1` is not a non-negative number of hours"),
      age("-0.5", "`-0.5` is not a non-negative number of hours"),
      age("nan", "`nan` is not a non-negative number of hours"),
      age("inf", "`inf` is more hours than a floor can hold"),
      age("1e400", "`1e400` is more hours than a floor can hold"),
      age("abc", "`abc` is not a number of hours"),
      age("", "`` is not a number of hours"),
      age(" 1", "` 1` is not a number of hours"),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Parsed parsed = parse(c.args);
    // Fatal, because everything after it reads through `exit`.
    ASSERT_TRUE(parsed.exit.has_value());
    EXPECT_EQ(parsed.exit->status, 2);
    // Descriptor 2 is standard error, so standard output stays free of messages.
    EXPECT_EQ(parsed.exit->fd, 2);
    const std::string text = parsed.exit->text.plain();
    EXPECT_TRUE(text.starts_with("error: ")) << text;
    for (const auto& part : c.contains) EXPECT_NE(text.find(part), std::string::npos) << text;
  }
}

// A bare `persona` prints its help with no "error: " line in front, yet counts as a usage error:
// it goes to descriptor 2 with status 2. Asking through `help persona` gives the list of forms on
// descriptor 1 with status 0.
TEST(CliParse, PersonaWithoutAFormShowsItsHelpWithStatusTwo) {
  const Parsed parsed = parse({"persona"});
  ASSERT_TRUE(parsed.exit.has_value());
  EXPECT_EQ(parsed.exit->status, 2);
  EXPECT_EQ(parsed.exit->fd, 2);
  const std::string text = parsed.exit->text.plain();
  EXPECT_TRUE(text.starts_with("Scaffold or check a persona\n")) << text;
  EXPECT_NE(text.find("new       Scaffold a new persona"), std::string::npos) << text;
}

// The help text of the subcommand reached by `names`; {"history", "show"} runs `tessaloom help
// history show`, and an empty list asks for the root help. It also holds every such request to
// status 0 and standard output.
std::string help_of(std::vector<std::string> names) {
  names.insert(names.begin(), "help");
  const Parsed parsed = parse(names);
  EXPECT_TRUE(parsed.exit.has_value());
  // The failure is already recorded by the line above. Returning here avoids reading an empty
  // optional, and the empty text makes the callers' searches for wanted words fail too.
  if (!parsed.exit) return "";
  EXPECT_EQ(parsed.exit->status, 0);
  EXPECT_EQ(parsed.exit->fd, 1);
  return parsed.exit->text.plain();
}

TEST(CliParse, RootHelpListsTheSubcommandsInOrderThenHelp) {
  const std::string help = help_of({});
  // Rows are matched with their padding. The descriptions start two spaces after the longest name,
  // `reset-timer`, so a longer subcommand name would move the column and change each row here.
  const std::vector<std::string> rows = {
      "  run          Run a graph, streaming envelopes to stdout\n",
      "  validate     Check a graph without running it\n",
      "  trigger      Fire a scheduled member now\n",
      "  reset-timer  Restart a resettable schedule's clock\n",
      "  cancel       Cancel a run, or one member of it\n",
      "  interrupt    Redirect a member's in-flight turn instead of ending it\n",
      "  history      List past runs, or show one record\n",
      "  health       Per-identity binding, utilization, and reset, read from bridlewick data\n",
      "  smoke        Spend one real harness turn in a throwaway directory\n",
      "  sweep        Delete finished runs' directories (records, events, reports) and dead "
      "scratch older than --min-age-hours\n",
      "  persona      Scaffold or check a persona\n",
      "  help         Print this message or the help of the given subcommand(s)\n",
  };
  // Each search starts where the last row ended, which is how the order is checked: a row that
  // stands before its predecessor is not found any more.
  std::size_t at = 0;
  for (const auto& row : rows) {
    const std::size_t found = help.find(row, at);
    // Fatal, because the next offset is computed from `found` and would be meaningless after a
    // miss.
    ASSERT_NE(found, std::string::npos) << row << "\n" << help;
    at = found + row.size();
  }
  EXPECT_TRUE(help.starts_with(
      "Compose agents into a graph over bridlewick/vantorel and merge their outputs into one "
      "event stream.\n"));
}

TEST(CliParse, SubcommandHelpHoldsEveryTextWordForWord) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> texts;
  };
  // Literals that run over two source lines join into one text, so each description must stand in
  // the help unbroken, however long it is. `history` shows two usage lines, since a run and a
  // nested command are alternatives there.
  const std::vector<Case> cases = {
      {{"run"},
       {"<GRAPH>  The graph config, by path or URL",
        "--task <TASK>            The task prose to give every member that takes one",
        "--task-file <TASK_FILE>  Read the task prose from a file instead",
        "--dir <DIR>              The directory to run in",
        "--label <k=v>            Stamp an extra label on every event, as `k=v`. Repeatable",
        "--set <PATH=VALUE>       Override one config field, as "
        "`members.worker.agent.model=NAME`. Repeatable",
        "--event-filter <SPEC>    Keep only the events a filter admits, as a file path or inline "
        "JSON. Wins over the graph's own `events.filter`",
        "--output <OUTPUT>        How to render the events. `text` is a deterministic rendering "
        "of the same events, never separate content [default: json]",
        "- json: One NDJSON envelope per line\n",
        "- text: A deterministic rendering of those same envelopes\n",
        "--detach                 Print `{run_id, events_path, pid}` and exit 0 instead of "
        "streaming"}},
      {{"validate"}, {"Check a graph without running it", "The graph config, by path or URL"}},
      {{"trigger"},
       {"Fire a scheduled member now", "<RUN>     The run", "<MEMBER>  The member within it"}},
      {{"reset-timer"},
       {"Restart a resettable schedule's clock", "<MEMBER>  The member within it"}},
      {{"cancel"},
       {"[MEMBER]  One member of it; omit to cancel the whole run",
        "--kill  Terminate rather than asking the member to stop"}},
      {{"interrupt"},
       {"--input <INPUT>            What the turn should do instead, delivered with the stop as "
        "one operation. Omit to only stop the turn",
        "--input-file <INPUT_FILE>  Read that redirection from a file instead"}},
      {{"history"},
       {"[RUN]  The run whose records to list; omit for every run", "show  Show one record",
        "Usage: tessaloom history [RUN]\n       tessaloom history [COMMAND]"}},
      {{"history", "show"}, {"Show one record", "<ID>  The record's id"}},
      {{"health"}, {"Per-identity binding, utilization, and reset, read from bridlewick data"}},
      {{"smoke"}, {"--dir <DIR>  Where to spend the turn; a throwaway directory by default"}},
      {{"sweep"},
       {"--dry-run                Report what would be reclaimed without removing anything",
        "--min-age-hours <HOURS>  Leave scratch written inside this many hours alone \u2014 a "
        "non-negative decimal, so `0.5` is thirty minutes; `0` sweeps whatever is provably dead "
        "[default: 24]",
        "--format <FORMAT>        How to write the report: `text` for an operator, `json` for "
        "one object carrying the same report [default: text]",
        "- json: One JSON object holding the report\n",
        "- text: The report as lines for an operator to read\n"}},
      {{"persona"}, {"new       Scaffold a new persona", "validate  Check a persona file"}},
      {{"persona", "new"}, {"Scaffold a new persona", "<NAME>  The persona's name"}},
      {{"persona", "validate"},
       {"Check a persona file, or every *.yaml file of a folder",
        "<PATH>  The persona file's or folder's path"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.names));
    const std::string help = help_of(c.names);
    for (const auto& text : c.texts)
      EXPECT_NE(help.find(text), std::string::npos) << text << "\n" << help;
  }
}

// `run` renders events and `sweep` a report: each help describes the formats of its own output
// and says nothing of the other's, nor names the other verb.
TEST(CliParse, RunAndSweepHelpDescribeOnlyTheirOwnFormats) {
  // `own` is the output the verb renders and `other` the one the second verb renders. The two
  // cases are mirror images of each other.
  struct Case {
    std::string verb;
    std::string option;
    RenderedOutput own;
    RenderedOutput other;
    std::string other_verb;
  };
  const Case cases[] = {
      {"run", "--output <OUTPUT>", RenderedOutput::Events, RenderedOutput::Report, "sweep"},
      {"sweep", "--format <FORMAT>", RenderedOutput::Report, RenderedOutput::Events, "run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb);
    const std::string help = help_of({c.verb});
    EXPECT_NE(help.find(c.option), std::string::npos) << help;
    for (const RenderFormat format : kRenderFormats) {
      // Built from the same name and description functions the program offers, so rewording a
      // format needs no change here; the literal words are held by the test before this one.
      const std::string own = "- " + std::string(render_format_name(format)) + ": " +
                              std::string(render_format_help(format, c.own)) + "\n";
      EXPECT_NE(help.find(own), std::string::npos) << own << "\n" << help;
      // Searched without its "- json: " lead, so the other verb's description fails the test
      // wherever in the help it turns up.
      const std::string_view other = render_format_help(format, c.other);
      EXPECT_EQ(help.find(other), std::string::npos) << other << "\n" << help;
    }
    // Only the backticked form counts as naming the verb. The bare word would not do, since the
    // help of `sweep` holds "run" inside `--dry-run`.
    EXPECT_EQ(help.find("`" + c.other_verb + "`"), std::string::npos) << help;
  }
}

}  // namespace
}  // namespace tessaloom

namespace tessaloom {
namespace {

// Matches are built by hand because `parse` cannot get this far with them: the matcher already
// refuses a `run` without its graph, as the error table shows. The reader still has to answer with
// an error of its own instead of reading a value that is not there.
TEST(CliParse, ReaderFailuresAreUsageErrorsNamingTheField) {
  base::cmdline::Matches none;
  none.name = "tessaloom";
  auto missing_verb = parse_cli_command(none);
  ASSERT_FALSE(missing_verb.has_value());
  EXPECT_EQ(missing_verb.error().message, "a subcommand is required but one was not provided");

  base::cmdline::Matches run;
  run.name = "tessaloom";
  run.subcommand = std::make_unique<base::cmdline::Matches>();
  run.subcommand->name = "run";
  auto missing_graph = parse_cli_command(run);
  ASSERT_FALSE(missing_graph.has_value());
  EXPECT_EQ(missing_graph.error().message,
            "the following required argument was not provided: graph");
  // The path of subcommands leading to the failure, without the program's name.
  EXPECT_EQ(missing_graph.error().command_names, std::vector<std::string>{"run"});

  // Reuses the same matches with only the name changed, so the different message comes from the
  // name alone: an unknown verb is reported before any missing argument.
  run.subcommand->name = "bogus";
  auto unknown = parse_cli_command(run);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message, "the subcommand 'bogus' wasn't recognized");

  // The same gap one level down: `persona` is known but has no form below it, and the message
  // equals the one for a missing verb at the root.
  base::cmdline::Matches persona;
  persona.name = "tessaloom";
  persona.subcommand = std::make_unique<base::cmdline::Matches>();
  persona.subcommand->name = "persona";
  auto no_form = parse_cli_command(persona);
  ASSERT_FALSE(no_form.has_value());
  EXPECT_EQ(no_form.error().message, "a subcommand is required but one was not provided");
}

}  // namespace
}  // namespace tessaloom
