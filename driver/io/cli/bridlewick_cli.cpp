// The `bridlewick` executable's verbs and the `run` verb: its options (one per request field,
// named as the driver's own messages name them), the report writer and the stream envelopes.
#include "driver/io/cli/bridlewick_cli.hpp"

#include <algorithm>
#include <charconv>
#include <csignal>
#include <mutex>
#include <ostream>
#include <string_view>

#include "base/cmdline/command_line.hpp"
#include "base/cmdline/command_spec.hpp"
#include "base/cmdline/matches.hpp"
#include "base/crypto/libcrypto_api.hpp"
#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/json/json_writer.hpp"
#include "driver/domain/runner/run_report_json.hpp"
#include "driver/domain/version/driver_version.hpp"
#include "driver/io/control/interrupt_command.hpp"
#include "driver/io/runner/run_harnesses.hpp"
#include "driver/io/turn/cancel_signals.hpp"

namespace bridlewick {
namespace {

namespace cl = base::cmdline;
using cl::CommandSpec;
using cl::Matches;

// Turns a command line into one verb's work and an exit status. The kVerbs table drives both the
// parser's command tree and the dispatch, so a verb's help and its handler come from the same row.
// For `run`, the matches become a RunArgs, run_verb hands its request to run_harnesses, and the
// report goes to the output stream once the turns are over. With streaming on, an event sink
// writes to that same stream while turns run, so the closing envelope has to come after them.
// `interrupt` skips the parser and gets its raw words, except when help is asked for.
constexpr std::string_view kProgramName = "bridlewick";

// Accepts a value only when from_chars consumes all of it as a 64-bit unsigned number. An empty
// value, "-1", "+5" and " 5" fail at the first character, "12x" stops early so `end` is not the
// end of the text, and 18446744073709551616 is out of range. unsigned_of relies on this having
// passed.
std::optional<std::string> check_unsigned(std::string_view value) {
  std::uint64_t parsed = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
  if (ec != std::errc() || end != value.data() + value.size()) {
    return std::string("expected a non-negative integer");
  }
  return std::nullopt;
}

std::vector<cl::PossibleValue> words_of(std::span<const std::string_view> words) {
  std::vector<cl::PossibleValue> out;
  for (std::string_view word : words) out.push_back({std::string(word), ""});
  return out;
}

// Each id given here is a key that read_run_args looks up by the same text, so an option added or
// renamed here needs the matching change there. Options limited by words_of take their words from
// the name tables of the request's own enums, and numeric options carry check_unsigned because
// unsigned_of does not report a bad number.
CommandSpec define_run(CommandSpec command) {
  using cl::flag;
  using cl::option;
  return std::move(command)
      .arg(option("harness", "harness", "ID", "Harness identity to run (repeatable)")
               .is_repeatable())
      .arg(flag("all", "all", "Run every registry harness"))
      .arg(option("exclude", "exclude", "ID", "Leave a harness out of --all").is_repeatable())
      .arg(option("model", "model", "MODEL", "Model to run (repeatable)").is_repeatable())
      .arg(option("mode", "mode", "MODE",
                  "Permission mode (crush approves every tool call itself: its default and "
                  "bypass alike)")
               .one_of(words_of(kPermissionModeNames)))
      .arg(option("session", "session", "NAME", "Named session to continue or create"))
      .arg(option("session-dir", "session-dir", "DIR", "Session store directory").path())
      .arg(option("session-wait", "session-wait", "SECONDS",
                  "Wait for another turn of the session to end (default 10; 0: do not wait)")
               .checked_by(check_unsigned))
      .arg(option("resume", "resume", "TOKEN", "Harness session token to resume"))
      .arg(flag("fork", "fork", "Fork the resumed session"))
      .arg(flag("control", "control", "Out-of-band control of the live turn"))
      .arg(flag("stream", "stream", "Print one envelope per tool call, then the report"))
      .arg(flag("events", "events", "Put each result's tool-call events into the report"))
      .arg(flag("history", "history", "Record the run in history"))
      .arg(flag("no-history", "no-history", "Do not record the run in history"))
      .arg(option("history-dir", "history-dir", "DIR", "History store directory").path())
      .arg(option("history-name", "history-name", "NAME", "Name the run is filed under"))
      .arg(option("history-label", "history-label", "KEY=VALUE", "History label (repeatable)")
               .is_repeatable())
      .arg(option("history-pointer-file", "history-pointer-file", "FILE",
                  "Pointer file the run's jobs are announced in")
               .path())
      .arg(option("config", "config", "FILE", "Configuration file (repeatable)")
               .is_repeatable()
               .path())
      .arg(flag("no-config", "no-config", "Read no configuration file"))
      .arg(option("cwd", "cwd", "DIR", "Working directory of the harnesses").path())
      .arg(option("prompt", "prompt", "TEXT", "Prompt text (repeatable)").is_repeatable())
      .arg(option("prompt-file", "prompt-file", "FILE", "Prompt file, - for standard input")
               .is_repeatable()
               .path())
      .arg(option("system", "system", "TEXT", "System prompt"))
      .arg(option("system-file", "system-file", "FILE", "System prompt file, - for stdin").path())
      .arg(option("schema", "schema", "FILE", "JSON Schema the answer must meet").path())
      .arg(option("schema-file", "schema-file", "FILE", "Same as --schema").path())
      .arg(option("schema-max-retries", "schema-max-retries", "N", "Re-asks of a bad answer")
               .checked_by(check_unsigned))
      .arg(option("server-overloaded-max-retries", "server-overloaded-max-retries", "N",
                  "Reruns of an overloaded turn")
               .checked_by(check_unsigned))
      .arg(option("timeout", "timeout", "SECONDS", "Deadline of each turn; 0 for none")
               .checked_by(check_unsigned))
      .arg(option("run-mode", "run-mode", "MODE", "parallel or fallback")
               .one_of(words_of(kRunModeNames)))
      .arg(option("max-parallel", "max-parallel", "N", "Turns running at once")
               .checked_by(check_unsigned))
      .arg(option("batch-strategy", "batch-strategy", "STRATEGY", "How a batch is scheduled")
               .one_of({{"speed", ""}, {"min-tokens", ""}}))
      .arg(option("output-format", "output-format", "FORMAT", "Harness output format")
               .one_of(words_of(kOutputFormatNames)))
      .arg(option("reasoning", "reasoning", "LEVEL", "Reasoning effort"))
      .arg(flag("permit-prompts", "permit-prompts", "Accept approval prompts without a warning"))
      .arg(flag("require-available", "require-available", "Fail when a harness is missing"))
      .arg(option("bin", "bin", "ID=PATH", "Executable of a harness (repeatable)").is_repeatable())
      .arg(option("env", "env", "KEY=VALUE", "Environment of the harnesses (repeatable)")
               .is_repeatable())
      .arg(option("harness-arg", "harness-arg", "ARG", "Extra harness argument (repeatable)")
               .is_repeatable())
      .arg(option("mock-harness", "mock-harness", "ID",
                  "Play a harness with this executable as its stand-in (repeatable)")
               .is_repeatable())
      .arg(option("mock-rules", "mock-rules", "FILE",
                  "Mock rules for tool calls (refused: this build has no mock gate)")
               .path())
      .arg(option("spy-file", "spy-file", "FILE",
                  "File the tool calls are logged to (refused: this build has no mock gate)")
               .path())
      .arg(flag("dry-run", "dry-run", "Plan the turns and start nothing"))
      .arg(option("output-dir", "output-dir", "DIR", "Directory for each result's output").path())
      .arg(option("format", "format", "FORMAT", "Report format")
               .one_of({{"json", ""}})
               .defaults_to("json"))
      .arg(flag("compact", "compact", "Print the report on one line"));
}

template <class T>
std::optional<T> unsigned_of(const Matches& m, std::string_view id) {
  // No value means the option was not given, which stays distinct from a given zero: `--timeout 0`
  // yields 0, while leaving it out yields nullopt.
  auto text = m.get_one(id);
  if (!text) return std::nullopt;
  std::uint64_t value = 0;
  // The result of from_chars is not looked at because every option read through here was declared
  // with check_unsigned, so its text is already known to be a whole number.
  std::from_chars(text->data(), text->data() + text->size(), value);
  return static_cast<T>(value);
}

std::vector<std::filesystem::path> paths_of(const Matches& m, std::string_view id) {
  std::vector<std::filesystem::path> out;
  for (std::string& text : m.get_many(id)) out.emplace_back(std::move(text));
  return out;
}

std::optional<std::filesystem::path> path_of(const Matches& m, std::string_view id) {
  auto text = m.get_one(id);
  return text ? std::optional<std::filesystem::path>(*text) : std::nullopt;
}

// The envelopes of a streamed run: each tool-call event on its own line as it is recorded.
class EnvelopeSink : public ActionEventSink {
 public:
  // The sink keeps a reference to the stream, not a copy, so the stream has to outlive the sink
  // and whatever else shares ownership of it.
  explicit EnvelopeSink(std::ostream& out) : out_(out) {}
  bool on_event(std::string_view, const ActionEvent& event) override {
    // The lock covers the whole line and its flush, so events arriving from turns that run at once
    // cannot mix their text within a line. The closing envelope is written by write_run_report
    // without this mutex, which is why it may only follow the last event.
    std::lock_guard lock(mutex_);
    out_ << R"({"type":"event","event":)" << action_event_to_json(event) << "}\n";
    // Flushed per event so that a reader on the other end of a pipe sees each tool call when it is
    // recorded, not when a buffer fills.
    out_.flush();
    return false;
  }

 private:
  std::ostream& out_;
  std::mutex mutex_;
};

// The pretty layout, laid out from the compact text read back, so it is held whole: the layout
// repeats exactly what the reader gives back for the compact text.
std::string pretty_report_text(const RunReport& report) {
  std::string text = run_report_to_json(report);
  auto value = base::parse_json(text);
  // If the compact text cannot be read back, it is printed as it stands, so the report is still
  // delivered, only without the layout.
  return value ? base::to_pretty_json(*value) : text;
}

// One row per verb: its help line, its arguments and its handler. A verb that reads its own
// arguments takes the words after its name instead of the parser's matches.
struct DriverVerb {
  // This name becomes the subcommand's name in the command tree and is compared again at dispatch,
  // so the tree and the table cannot disagree about a verb.
  std::string_view name;
  std::string_view about;
  CommandSpec (*define)(CommandSpec command);
  int (*run)(const Matches& matches, const CliIo& io);
  // A row sets either `run` or `run_words`. A non-null value here makes run_bridlewick_cli hand
  // over the raw words before any parsing, so such a row leaves `run` null.
  int (*run_words)(std::span<const std::string_view> words, const CliIo& io) = nullptr;
};

// Options that parse one by one but contradict each other are refused here, with the same status
// as other refusals and before run_verb does any work.
int run_row(const Matches& matches, const CliIo& io) {
  auto args = read_run_args(matches);
  if (!args) {
    io.err << "bridlewick: error: " << args.error() << "\n";
    return kExitRefused;
  }
  return run_verb(*args, io);
}

// The verb reads its own words (run_interrupt_command), so that a refused command line keeps its
// own words and status; these rows give its help, and tell `asks_for_help` which words are values.
CommandSpec define_interrupt(CommandSpec command) {
  using cl::flag;
  using cl::option;
  return std::move(command)
      .arg(option("session", "session", "NAME", "Named session whose live turn to interrupt")
               .is_required())
      .arg(option("session-dir", "session-dir", "DIR", "Session store directory").path())
      .arg(option("cwd", "cwd", "DIR", "Working directory of the turn (the session alone finds it)")
               .path())
      .arg(option("format", "format", "FORMAT", "Reply format")
               .one_of({{"json", ""}})
               .defaults_to("json"))
      .arg(flag("compact", "compact", "Print the reply on one line (it always is)"))
      .arg(option("input", "input", "TEXT",
                  "What the turn should do instead; omit to only stop it"));
}

// The command fills two strings, which are written only after it returns. The reply is flushed
// before the error text, so the two keep that order when both streams lead to the same place.
int interrupt_row(std::span<const std::string_view> words, const CliIo& io) {
  std::string out;
  std::string err;
  const int status = run_interrupt_command(words, out, err);
  io.out << out;
  io.out.flush();
  io.err << err;
  io.err.flush();
  return status;
}

// Whether the words after a self-reading verb's name ask for its help: `-h` or `--help` where an
// option may stand, not as the value of one of the verb's options that take a value.
bool asks_for_help(const CommandSpec& verb, std::span<const std::string_view> words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "-h" || words[i] == "--help") return true;
    for (const cl::ArgSpec& arg : verb.args) {
      // Only the bare spelling is matched: two dashes plus the long name, hence the size check
      // with + 2. A `--input=text` word carries its value itself, so nothing after it must be
      // skipped. For `--input --help`, the first word matches the `input` row, the index moves
      // past `--help`, and the answer is false; for `--compact --help`, a flag takes no value and
      // the answer is true.
      if (arg.kind == cl::ArgKind::Option && words[i].size() == arg.long_name.size() + 2 &&
          words[i].starts_with("--") && words[i].substr(2) == arg.long_name) {
        ++i;  // the option's value
        break;
      }
    }
  }
  return false;
}

// Adding a verb takes one row here: build_bridlewick_command and run_bridlewick_cli both loop over
// the table.
constexpr DriverVerb kVerbs[] = {
    {"run", "Run harness turns and print the run report", define_run, run_row},
    {"interrupt", "Interrupt the live turn of a controlled session", define_interrupt, nullptr,
     interrupt_row},
};

}  // namespace

std::optional<int> answer_version_alone(std::span<const char* const> argv) {
  // The version text comes from driver_version(), the same source the command tree uses, so this
  // shortcut and the parser report the same version.
  auto version = cl::version_alone(argv, kProgramName, driver_version());
  if (!version) return std::nullopt;
  return cl::emit_parser_exit(*version);
}

CommandSpec build_bridlewick_command() {
  CommandSpec root = cl::command(std::string(kProgramName),
                                 "Run AI coding harnesses headlessly and report each turn")
                         .with_version(std::string(driver_version()))
                         .requires_subcommand();
  // Each row's define function receives a command that already has its name and help line, and
  // returns it with the arguments added.
  for (const DriverVerb& verb : kVerbs) {
    root.subcommands.push_back(
        verb.define(cl::command(std::string(verb.name), std::string(verb.about))));
  }
  return root;
}

// Copies the matches into the request field by field. Optional fields stay empty when their option
// is absent, so later steps can tell "not given" from a given value. Two pairs of options are
// refused here because the parser's rows do not declare that they exclude each other.
std::expected<RunArgs, std::string> read_run_args(const Matches& m) {
  RunArgs args;
  RunRequest& r = args.request;
  r.harnesses = m.get_many("harness");
  r.all = m.get_flag("all");
  r.exclude = m.get_many("exclude");
  r.models = m.get_many("model");
  // The parser has already limited the word to kPermissionModeNames, so the parse function only
  // sees names from that table.
  if (auto mode = m.get_one("mode")) r.mode = parse_permission_mode(*mode);
  r.session = m.get_one("session");
  r.session_dir = path_of(m, "session-dir");
  r.session_wait = unsigned_of<std::uint64_t>(m, "session-wait");
  r.resume = m.get_one("resume");
  r.fork = m.get_flag("fork");
  r.control = m.get_flag("control");
  // The flag serves two readers: the request's `stream` field is touched only when the flag is
  // given, while `stream_envelopes` tells run_verb to attach the sink and write_run_report to wrap
  // the report.
  if (m.get_flag("stream")) r.stream = true;
  args.stream_envelopes = m.get_flag("stream");
  r.events = m.get_flag("events");
  // History has three states: on, off, or left as it was when neither flag is given. Both flags
  // together would otherwise end as off, since the second assignment wins, so the pair is refused
  // first.
  if (m.get_flag("history") && m.get_flag("no-history")) {
    return std::unexpected("--history and --no-history cannot be used together");
  }
  if (m.get_flag("history")) r.history = true;
  if (m.get_flag("no-history")) r.history = false;
  r.history_dir = path_of(m, "history-dir");
  r.history_name = m.get_one("history-name");
  r.history_labels = m.get_many("history-label");
  r.history_pointer_file = path_of(m, "history-pointer-file");
  r.config_files = paths_of(m, "config");
  r.no_config = m.get_flag("no-config");
  r.cwd = path_of(m, "cwd");
  r.prompts = m.get_many("prompt");
  r.prompt_files = paths_of(m, "prompt-file");
  r.system = m.get_one("system");
  r.system_file = path_of(m, "system-file");
  auto schema = path_of(m, "schema");
  auto schema_file = path_of(m, "schema-file");
  // The two options are spellings of one setting, so giving both is refused even when they name
  // the same path. After this check at most one is set, and the choice below cannot drop a path.
  if (schema && schema_file) return std::unexpected("--schema and --schema-file name one file");
  r.schema_file = schema ? schema : schema_file;
  r.schema_max_retries = unsigned_of<std::uint32_t>(m, "schema-max-retries");
  r.server_overloaded_max_retries = unsigned_of<std::uint32_t>(m, "server-overloaded-max-retries");
  r.timeout = unsigned_of<std::uint64_t>(m, "timeout");
  if (auto mode = m.get_one("run-mode")) r.run_mode = parse_run_mode(*mode);
  r.max_parallel = unsigned_of<std::size_t>(m, "max-parallel");
  // An absent option compares unequal to the word, so both leaving it out and giving `speed` keep
  // the field at its initial value.
  if (m.get_one("batch-strategy") == "min-tokens") r.batch_strategy = BatchStrategy::MinTokens;
  if (auto format = m.get_one("output-format")) r.output_format = parse_output_format(*format);
  r.reasoning = m.get_one("reasoning");
  r.permit_prompts = m.get_flag("permit-prompts");
  r.require_available = m.get_flag("require-available");
  r.bin_overrides = m.get_many("bin");
  r.env = m.get_many("env");
  r.harness_args = m.get_many("harness-arg");
  r.mock_harness = m.get_many("mock-harness");
  r.mock_rules = path_of(m, "mock-rules");
  r.spy_file = path_of(m, "spy-file");
  r.dry_run = m.get_flag("dry-run");
  r.output_dir = path_of(m, "output-dir");
  // Affects only how the report is written, so it sits beside the request and not in it.
  args.compact = m.get_flag("compact");
  return args;
}

void write_run_report(const RunReport& report, const RunArgs& args, std::ostream& out) {
  // A compact report goes out in pieces as it is written: a long turn's report is as large as
  // its output, and holding it whole would double the run's peak.
  const auto write_piece = [&out](std::string_view piece) {
    // Pieces are written by pointer and length, because a string_view need not end in a null
    // character.
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  };
  // Tested before `compact`, so with --stream the compact flag changes nothing: an envelope has to
  // stay on one line. The prefix, the report and the closing brace together form one JSON object.
  if (args.stream_envelopes) {
    out << R"({"type":"result","report":)";
    write_run_report_json(report, write_piece);
    out << "}\n";
  } else if (args.compact) {
    write_run_report_json(report, write_piece);
    out << "\n";
  } else {
    // This layout needs the whole text in memory at least twice over, as compact text and as
    // parsed value, unlike the two branches above.
    out << pretty_report_text(report) << "\n";
  }
}

// Checks the digest library, runs the turns, writes the report, and only then settles the status.
// The first condition that holds decides: a failed write, then a signal, then the run's own
// verdict.
int run_verb(const RunArgs& args, const CliIo& io) {
  // Session records and hook journals are named by digests: a libcrypto that is missing or not
  // OpenSSL 3's ends the run here, in the loader's words, before any turn is paid for.
  if (const auto crypto = base::libcrypto_api(); !crypto) {
    io.err << "bridlewick: error: " << crypto.error()
           << "; `bridlewick run` takes SHA-256 digests through it, so no turn was started\n";
    io.err.flush();
    return kExitRunFailed;
  }
  RunContext context;
  // Handlers are installed only when the caller owns the process. The same flag guards each later
  // look at cancel_signal(), so a host program's signals are neither taken over nor reported as
  // the run's end.
  context.install_signal_handlers = io.owns_process;
  std::shared_ptr<EnvelopeSink> sink;
  if (args.stream_envelopes) {
    // Shared between this function and the context, so the sink lives on after the context is
    // moved into run_harnesses.
    sink = std::make_shared<EnvelopeSink>(io.out);
    context.event_sink = sink;
  }
  auto outcome = run_harnesses(args.request, std::move(context));
  if (!outcome) {
    io.err << "bridlewick: error: " << fmt_driver_error(outcome.error()) << "\n";
    io.err.flush();
    // A signal that stopped the wait for a session ends the run as that signal would.
    const int stopped_by = io.owns_process ? cancel_signal() : 0;
    return stopped_by != 0 ? kExitSignalBase + stopped_by : kExitRefused;
  }
  // Written for failed runs as well as successful ones; the verdict shows in the exit status and
  // the failure text.
  write_run_report(outcome->report, args, io.out);
  io.out.flush();
  // Tested after the flush, since a full disk or a closed pipe may only show once buffered bytes
  // are really written. This return comes before the signal and verdict checks, so a lost report
  // is not hidden behind another status.
  if (!io.out) {
    io.err << "bridlewick: error: could not write the report to standard output\n";
    return kExitRefused;
  }
  // A run a signal ended reports what its turns came to, and then ends as that signal would have.
  const int signal = io.owns_process ? cancel_signal() : 0;
  if (signal != 0) {
    // A stop during the wait before any tool ran (a dead turn's leftovers, a session's lock)
    // stopped no turn, and says so.
    const bool any_started =
        std::any_of(outcome->report.results.begin(), outcome->report.results.end(),
                    [](const RunResult& result) { return result.attempts > 0; });
    io.err << "bridlewick: " << (signal == SIGINT ? "SIGINT" : "SIGTERM")
           << (any_started ? " ended the run: its live turn was stopped, and the report above "
                             "says what each turn came to\n"
                           : " ended the run before any turn started; the report above says "
                             "so of each\n");
  }
  // Printed even when a signal ended the run, so the reason is not lost although the signal
  // decides the status.
  if (outcome->failed && outcome->failure_text) io.err << *outcome->failure_text << "\n";
  io.err.flush();
  // SIGINT is 2, giving 128 + 2 = 130; SIGTERM is 15, giving 143. This goes before the verdict, so
  // an interrupted run whose turns also failed still exits as interrupted.
  if (signal != 0) return kExitSignalBase + signal;
  return outcome->failed ? kExitRunFailed : kExitSucceeded;
}

// Verbs that read their own words are looked for first, by the word right after the program path;
// everything else goes through the parser and is then matched to its row by name.
int run_bridlewick_cli(std::span<const std::string> argv, const CliIo& io) {
  const CommandSpec model = build_bridlewick_command();
  if (argv.size() > 1) {
    for (const DriverVerb& verb : kVerbs) {
      if (verb.run_words == nullptr || argv[1] != verb.name) continue;
      // The size check above makes the offset of 2 valid: with just the verb given, the range is
      // empty. The views point into argv's strings, which stay alive for the whole call.
      std::vector<std::string_view> words(argv.begin() + 2, argv.end());
      const CommandSpec* spec = model.find_subcommand(verb.name);
      if (spec == nullptr || !asks_for_help(*spec, words)) return verb.run_words(words, io);
      // The parser renders the verb's help from its rows, as it does every other verb's.
      const std::vector<std::string> help_words = {argv[0], argv[1], "--help"};
      auto help = cl::match_command_line(model, help_words);
      // The parser delivers help through its error side, so a plain match is not expected here and
      // maps to the refused status.
      return help ? kExitRefused : cl::emit_parser_exit(help.error());
    }
  }
  auto matches = cl::match_command_line(model, argv);
  if (!matches) return cl::emit_parser_exit(matches.error());
  const Matches* chosen = matches->subcommand.get();
  for (const DriverVerb& verb : kVerbs) {
    if (chosen != nullptr && verb.name == chosen->name) return verb.run(*chosen, io);
  }
  // Reached only when the parser accepted a line whose subcommand is absent or matches no row.
  return kExitRefused;
}

}  // namespace bridlewick
