// The command of one turn per harness and permission mode, with the options that change it:
// the exact argument list, standard-input payload and environment.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/json/json.hpp"
#include "driver/domain/adapters/command/argv_builders.hpp"
#include "driver/domain/adapters/command/turn_command.hpp"
#include "driver/domain/harness/harness_registry.hpp"

namespace bridlewick {
namespace {

using PM = PermissionMode;
using OF = OutputFormat;
using IM = InputMode;
using Words = std::vector<std::string>;
using Env = std::vector<std::pair<std::string, std::string>>;

// What a row may add to a plain turn; a field left out stays unset or false. Rows name the fields
// with designated initialisers, which must follow the declaration order, so swapping two fields
// here can stop rows from compiling. For example, `{.plugins = true, .extra = {...}}` needs
// plugins to stand before extra.
struct Options {
  std::optional<std::string> model;
  std::optional<std::string> system;
  std::optional<std::string> resume;
  std::optional<std::string> new_session;
  std::optional<std::string> system_file;
  std::optional<std::string> schema;
  std::optional<std::string> usage_file;
  bool fork = false;
  bool plugins = false;
  Words extra;
};

// One turn and the command expected for it. Rows fill the fields by position, so a new field
// belongs at the end or has to be added to the rows. In stdin_payload, nullopt means that nothing
// is sent, which the comparison tells apart from an empty payload.
struct CommandCase {
  const char* name;
  const char* harness;
  PM mode;
  IM input;
  OF format;
  Options options;
  Words argv;
  std::optional<std::string> stdin_payload;
  Env env;
};

// Turns a row into a TurnSpec and composes it. The prompt is the same "do it" throughout, so
// differences between the expected commands come from the harness, the mode and the options. The
// descriptor is dereferenced without a check, so a row must use a harness id that the registry
// knows.
HarnessCommand compose(const CommandCase& row) {
  TurnSpec spec;
  spec.descriptor = find_harness_descriptor(row.harness);
  // The program name comes from the registry and not from the harness id: the "cursor" rows expect
  // "/bin/cursor-agent".
  spec.binary = std::string("/bin/") + std::string(spec.descriptor->binary);
  spec.prompt = "do it";
  spec.model = row.options.model;
  spec.system = row.options.system;
  spec.resume = row.options.resume;
  spec.new_session = row.options.new_session;
  spec.system_file = row.options.system_file;
  spec.usage_file = row.options.usage_file;
  spec.fork = row.options.fork;
  spec.plugins = row.options.plugins;
  // Taken from the descriptor, so the same schema option takes two ways: the claude row expects it
  // after "--json-schema", while the codex row expects it written out behind the prompt.
  spec.native_schema = spec.descriptor->native_schema;
  spec.output_format = row.format;
  spec.input_mode = row.input;
  spec.mode = row.mode;
  spec.extra_args = row.options.extra;
  // The schema travels beside the spec, not in it. Leaving it unset composes a turn without any
  // schema text.
  return compose_harness_command(spec, row.options.schema);
}

// Read from the registry so that a new wording of the preamble does not break the row; what the
// row checks is its place, in front of the prompt with one blank between. It must stay above
// kRows, which uses it while the file's globals are initialised in order. The lookup runs before
// main, so codex has to keep a Plan mode with a preamble.
const std::string kPlan =
    std::string(*find_mode_support(*find_harness_descriptor("codex"), PM::Plan)->preamble);

// Each row lists the whole argument list in order. A system text without a flag of its own goes in
// front of the prompt with an empty line between ("sys\n\ndo it"), and an empty one adds nothing.
// Protocol rows carry the prompt neither as an argument nor as a payload. Codex rows expect
// "features.plugins=false" unless they set plugins, and a codex prompt on standard input leaves
// "-" as the operand. Where options compete, the rows fix the winner: system_file over system,
// resume over new_session.
const CommandCase kRows[] = {
    // claude-code
    {"claude read-only argument json",
     "claude-code",
     PM::ReadOnly,
     IM::Argument,
     OF::Json,
     {},
     {"/bin/claude", "-p", "--permission-mode", "bypassPermissions", "--tools", "Read", "Grep",
      "Glob", "WebFetch", "WebSearch", "--output-format", "json", "--", "do it"},
     std::nullopt,
     {}},
    {"claude plan stdin stream-json model system",
     "claude-code",
     PM::Plan,
     IM::Stdin,
     OF::StreamJson,
     {.model = "opus", .system = "be terse"},
     {"/bin/claude", "-p", "--input-format", "text", "--permission-mode", "plan", "--model", "opus",
      "--append-system-prompt", "be terse", "--output-format", "stream-json", "--verbose"},
     "do it",
     {}},
    {"claude default system file wins over system",
     "claude-code",
     PM::Default,
     IM::Argument,
     OF::Json,
     {.system = "be terse", .system_file = "/tmp/sys.txt"},
     {"/bin/claude", "-p", "--permission-mode", "dontAsk", "--append-system-prompt-file",
      "/tmp/sys.txt", "--output-format", "json", "--", "do it"},
     std::nullopt,
     {}},
    {"claude edit resume fork",
     "claude-code",
     PM::Edit,
     IM::Argument,
     OF::Json,
     {.resume = "s-1", .fork = true},
     {"/bin/claude", "-p", "--permission-mode", "acceptEdits", "--resume", "s-1", "--fork-session",
      "--output-format", "json", "--", "do it"},
     std::nullopt,
     {}},
    {"claude auto protocol",
     "claude-code",
     PM::Auto,
     IM::Protocol,
     OF::StreamJson,
     {},
     {"/bin/claude", "-p", "--input-format", "stream-json", "--permission-mode", "auto",
      "--output-format", "stream-json", "--verbose"},
     std::nullopt,
     {}},
    {"claude bypass native schema and reasoning",
     "claude-code",
     PM::Bypass,
     IM::Argument,
     OF::Json,
     {.schema = R"({"type":"object"})", .extra = {"--effort", "high"}},
     {"/bin/claude", "-p", "--permission-mode", "bypassPermissions", "--output-format", "json",
      "--json-schema", R"({"type":"object"})", "--effort", "high", "--", "do it"},
     std::nullopt,
     {}},
    {"claude fork without resume adds nothing",
     "claude-code",
     PM::Auto,
     IM::Argument,
     OF::Text,
     {.fork = true},
     {"/bin/claude", "-p", "--permission-mode", "auto", "--output-format", "text", "--", "do it"},
     std::nullopt,
     {}},
    // codex
    {"codex read-only json",
     "codex",
     PM::ReadOnly,
     IM::Argument,
     OF::Json,
     {},
     {"/bin/codex", "exec", "-c", "features.plugins=false", "--sandbox", "read-only", "--json",
      "--", "do it"},
     std::nullopt,
     {}},
    {"codex plan preamble",
     "codex",
     PM::Plan,
     IM::Argument,
     OF::Text,
     {.plugins = true},
     {"/bin/codex", "exec", "--sandbox", "read-only", "--", kPlan + " do it"},
     std::nullopt,
     {}},
    {"codex default plugins on model",
     "codex",
     PM::Default,
     IM::Argument,
     OF::Json,
     {.model = "gpt-5", .plugins = true},
     {"/bin/codex", "exec", "--model", "gpt-5", "--json", "--", "do it"},
     std::nullopt,
     {}},
    {"codex auto resumed",
     "codex",
     PM::Auto,
     IM::Argument,
     OF::Json,
     {.model = "gpt-5", .resume = "thr-1"},
     {"/bin/codex", "exec", "resume", "-c", "features.plugins=false", "-c",
      "sandbox_mode=workspace-write", "--model", "gpt-5", "--json", "--", "thr-1", "do it"},
     std::nullopt,
     {}},
    {"codex bypass stdin with system rides",
     "codex",
     PM::Bypass,
     IM::Stdin,
     OF::Json,
     {.system = "sys"},
     {"/bin/codex", "exec", "-c", "features.plugins=false",
      "--dangerously-bypass-approvals-and-sandbox", "--json", "--", "-"},
     "sys\n\ndo it",
     {}},
    {"codex system inlined in argument",
     "codex",
     PM::Default,
     IM::Argument,
     OF::Text,
     {.system = "sys", .plugins = true},
     {"/bin/codex", "exec", "--", "sys\n\ndo it"},
     std::nullopt,
     {}},
    {"codex empty system never joins",
     "codex",
     PM::Default,
     IM::Stdin,
     OF::Text,
     {.system = "", .plugins = true},
     {"/bin/codex", "exec", "--", "-"},
     "do it",
     {}},
    {"codex protocol",
     "codex",
     PM::Auto,
     IM::Protocol,
     OF::Json,
     {.model = "m", .resume = "r"},
     {"/bin/codex", "app-server", "-c", "features.plugins=false"},
     std::nullopt,
     {}},
    {"codex schema rides the prompt",
     "codex",
     PM::Default,
     IM::Argument,
     OF::Json,
     {.schema = "{}", .plugins = true},
     {"/bin/codex", "exec", "--json", "--",
      "do it You must respond with a single JSON value that strictly conforms to the following "
      "JSON Schema. Output ONLY that JSON value \u2014 no prose, no explanation, and no Markdown "
      "code fences. JSON Schema: {}"},
     std::nullopt,
     {}},
    {"codex reasoning before the operands",
     "codex",
     PM::Default,
     IM::Argument,
     OF::Text,
     {.plugins = true, .extra = {"-c", "model_reasoning_effort=high"}},
     {"/bin/codex", "exec", "-c", "model_reasoning_effort=high", "--", "do it"},
     std::nullopt,
     {}},
    // opencode
    {"opencode read-only",
     "opencode",
     PM::ReadOnly,
     IM::Argument,
     OF::Json,
     {},
     {"/bin/opencode", "run", "--agent", "plan", "--format", "json"},
     "do it",
     {}},
    {"opencode plan resume fork model",
     "opencode",
     PM::Plan,
     IM::Argument,
     OF::Json,
     {.model = "m", .resume = "ses", .fork = true},
     {"/bin/opencode", "run", "--agent", "plan", "--format", "json", "-m", "m", "--session", "ses",
      "--fork"},
     "do it",
     {}},
    {"opencode default",
     "opencode",
     PM::Default,
     IM::Argument,
     OF::Text,
     {.system = "sys"},
     {"/bin/opencode", "run", "--format", "default"},
     "sys\n\ndo it",
     {}},
    {"opencode edit env",
     "opencode",
     PM::Edit,
     IM::Stdin,
     OF::Json,
     {},
     {"/bin/opencode", "run", "--format", "json"},
     "do it",
     {{"OPENCODE_CONFIG_CONTENT", R"({"permission":{"edit":"allow","bash":"deny"}})"}}},
    {"opencode bypass, stream-json as its json",
     "opencode",
     PM::Bypass,
     IM::Argument,
     OF::StreamJson,
     {},
     {"/bin/opencode", "run", "--dangerously-skip-permissions", "--format", "json"},
     "do it",
     {}},
    // goose: -q keeps its banner out of the answer; its json carries the turn's tokens, and a
    // named session is the name given to its first turn.
    // Before: no -q, no format, the model dropped, `--resume --name`.
    {"goose bypass json, model and a new named session",
     "goose",
     PM::Bypass,
     IM::Argument,
     OF::Json,
     {.model = "gpt-4o", .system = "sys", .new_session = "bridlewick-1"},
     {"/bin/goose", "run", "-q", "--output-format", "json", "--with-builtin", "developer",
      "--model", "gpt-4o", "--system", "sys", "-n", "bridlewick-1", "-t", "do it"},
     std::nullopt,
     {{"GOOSE_MODE", "auto"}}},
    {"goose stream-json stdin resume",
     "goose",
     PM::Bypass,
     IM::Stdin,
     OF::StreamJson,
     {.system = "sys", .resume = "named", .new_session = "unused"},
     {"/bin/goose", "run", "-q", "--output-format", "stream-json", "--with-builtin", "developer",
      "--system", "sys", "--resume", "-n", "named", "-i", "-"},
     "do it",
     {{"GOOSE_MODE", "auto"}}},
    {"goose default, text asks for no format",
     "goose",
     PM::Default,
     IM::Argument,
     OF::Text,
     {},
     {"/bin/goose", "run", "-q", "--with-builtin", "developer", "-t", "do it"},
     std::nullopt,
     {{"GOOSE_MODE", "approve"}}},
    {"goose bypass protocol",
     "goose",
     PM::Bypass,
     IM::Protocol,
     OF::Text,
     {},
     {"/bin/goose", "acp"},
     std::nullopt,
     {{"GOOSE_MODE", "auto"}}},
    // qwen
    {"qwen read-only text",
     "qwen",
     PM::ReadOnly,
     IM::Argument,
     OF::Text,
     {},
     {"/bin/qwen", "--approval-mode", "plan", "--prompt=do it"},
     std::nullopt,
     {{"QWEN_CODE_SUPPRESS_YOLO_WARNING", "1"}}},
    {"qwen plan",
     "qwen",
     PM::Plan,
     IM::Argument,
     OF::Json,
     {},
     {"/bin/qwen", "--approval-mode", "plan", "--output-format", "json", "--prompt=do it"},
     std::nullopt,
     {{"QWEN_CODE_SUPPRESS_YOLO_WARNING", "1"}}},
    {"qwen default model resume",
     "qwen",
     PM::Default,
     IM::Argument,
     OF::StreamJson,
     {.model = "m", .resume = "r"},
     {"/bin/qwen", "--approval-mode", "default", "-m", "m", "--output-format", "stream-json",
      "--resume", "r", "--prompt=do it"},
     std::nullopt,
     {{"QWEN_CODE_SUPPRESS_YOLO_WARNING", "1"}}},
    {"qwen edit",
     "qwen",
     PM::Edit,
     IM::Argument,
     OF::Text,
     {},
     {"/bin/qwen", "--approval-mode", "auto-edit", "--prompt=do it"},
     std::nullopt,
     {{"QWEN_CODE_SUPPRESS_YOLO_WARNING", "1"}}},
    {"qwen auto stdin system",
     "qwen",
     PM::Auto,
     IM::Stdin,
     OF::Text,
     {.system = "sys"},
     {"/bin/qwen", "--approval-mode", "auto"},
     "sys\n\ndo it",
     {{"QWEN_CODE_SUPPRESS_YOLO_WARNING", "1"}}},
    {"qwen bypass",
     "qwen",
     PM::Bypass,
     IM::Argument,
     OF::Text,
     {},
     {"/bin/qwen", "--yolo", "--prompt=do it"},
     std::nullopt,
     {{"QWEN_CODE_SUPPRESS_YOLO_WARNING", "1"}}},
    // crush
    {"crush default",
     "crush",
     PM::Default,
     IM::Argument,
     OF::Json,
     {.model = "m", .resume = "s"},
     {"/bin/crush", "run", "-q", "--session", "s", "-m", "m", "do it"},
     std::nullopt,
     {}},
    {"crush bypass stdin",
     "crush",
     PM::Bypass,
     IM::Stdin,
     OF::Text,
     {},
     {"/bin/crush", "run", "-q"},
     "do it",
     {}},
    // copilot
    {"copilot read-only",
     "copilot",
     PM::ReadOnly,
     IM::Argument,
     OF::Text,
     {.model = "m"},
     {"/bin/copilot", "-p", "do it", "--allow-all-tools", "--allow-all-paths", "--deny-tool",
      "shell", "--deny-tool", "write", "--no-ask-user", "-s", "--model", "m"},
     std::nullopt,
     {}},
    {"copilot plan stdin resumes with the joined spelling",
     "copilot",
     PM::Plan,
     IM::Stdin,
     OF::Text,
     {.resume = "-r"},
     {"/bin/copilot", "--mode", "plan", "-s", "--resume=-r"},
     "do it",
     {}},
    {"copilot default json with its usage file",
     "copilot",
     PM::Default,
     IM::Argument,
     OF::Json,
     {.usage_file = "/private/usage.json"},
     {"/bin/copilot", "-p", "do it", "--output-format", "json", "--usage-output-file",
      "/private/usage.json"},
     std::nullopt,
     {}},
    {"copilot edit allows only the write kind; protocol drops the rest",
     "copilot",
     PM::Edit,
     IM::Protocol,
     OF::Json,
     {.model = "m", .resume = "r", .usage_file = "/u"},
     {"/bin/copilot", "--acp", "--allow-tool", "write", "--allow-all-paths", "--no-ask-user"},
     std::nullopt,
     {}},
    {"copilot bypass reasoning",
     "copilot",
     PM::Bypass,
     IM::Argument,
     OF::Text,
     {.extra = {"--reasoning-effort", "low"}},
     {"/bin/copilot", "-p", "do it", "--allow-all-tools", "--allow-all-paths", "--no-ask-user",
      "-s", "--reasoning-effort", "low"},
     std::nullopt,
     {}},
    // cursor
    {"cursor read-only",
     "cursor",
     PM::ReadOnly,
     IM::Argument,
     OF::StreamJson,
     {},
     {"/bin/cursor-agent", "-p", "do it", "--trust", "--mode", "ask", "--output-format",
      "stream-json"},
     std::nullopt,
     {}},
    {"cursor plan model resume",
     "cursor",
     PM::Plan,
     IM::Argument,
     OF::Json,
     {.model = "gpt-5-high", .resume = "c"},
     {"/bin/cursor-agent", "-p", "do it", "--trust", "--mode", "plan", "--model", "gpt-5-high",
      "--resume", "c", "--output-format", "json"},
     std::nullopt,
     {}},
    {"cursor default stdin",
     "cursor",
     PM::Default,
     IM::Stdin,
     OF::StreamJson,
     {.system = "sys"},
     {"/bin/cursor-agent", "-p", "--trust", "--output-format", "stream-json"},
     "sys\n\ndo it",
     {}},
    {"cursor edit trust alone",
     "cursor",
     PM::Edit,
     IM::Argument,
     OF::StreamJson,
     {},
     {"/bin/cursor-agent", "-p", "do it", "--trust", "--output-format", "stream-json"},
     std::nullopt,
     {}},
    {"cursor bypass",
     "cursor",
     PM::Bypass,
     IM::Argument,
     OF::StreamJson,
     {},
     {"/bin/cursor-agent", "-p", "do it", "--force", "--output-format", "stream-json"},
     std::nullopt,
     {}},
};

// The checks are EXPECTs under a trace with the row's name, so one run reports each row that
// differs instead of ending at the first.
TEST(TurnCommand, EveryHarnessAndModeComposesTheExactCommand) {
  for (const CommandCase& row : kRows) {
    SCOPED_TRACE(row.name);
    HarnessCommand command = compose(row);
    // The lists are compared as a whole, so a word too many, a word missing or a changed order
    // fails. Order matters because some options must stay in front of "--" and the operands behind
    // it.
    EXPECT_EQ(command.argv, row.argv);
    EXPECT_EQ(command.stdin_payload, row.stdin_payload);
    // The environment is asked for separately and depends on harness and mode alone. That is why
    // the qwen rows share one variable whatever their options, while goose changes from "approve"
    // to "auto" with the mode.
    EXPECT_EQ(harness_mode_env(*find_harness_descriptor(row.harness), row.mode), row.env);
  }
}

// A prompt is an agent's or a document's text: on every harness it reaches the tool as data,
// whatever it begins with. claude and codex take it as an operand after "--" (the options, the
// extra arguments among them, stay in front); qwen drops what follows "--" and takes the joined
// "--prompt="; opencode gets every prompt on standard input, the others a dash-led one.
TEST(TurnCommand, APromptIsDataWhateverItBeginsWith) {
  // The three ways a dash-led prompt can arrive without being read as an option: behind the
  // separator, glued to its option in one word such as "--prompt=-x", or off the command line
  // altogether.
  enum class Delivery { AfterDoubleDash, JoinedOption, Stdin };
  // The ways listed here hold for prompts that begin with a dash. In kRows goose takes "do it" as
  // an argument after "-t", and crush, copilot and cursor take it as an argument too; here the
  // same harnesses must switch to standard input although the spec does not ask for it.
  const struct {
    const char* harness;
    Delivery delivery;
  } harnesses[] = {
      {"claude-code", Delivery::AfterDoubleDash},
      {"codex", Delivery::AfterDoubleDash},
      {"opencode", Delivery::Stdin},
      {"goose", Delivery::Stdin},
      {"qwen", Delivery::JoinedOption},
      {"crush", Delivery::Stdin},
      {"copilot", Delivery::Stdin},
      {"cursor", Delivery::Stdin},
  };
  // A short option, a Markdown list over two lines, a flag that kRows shows as a real option, the
  // separator itself, and a flag that command-line tools commonly answer by printing their
  // version. The list matters because a dash followed by a blank is ordinary text that still
  // begins like an option.
  const std::string prompts[] = {"-x", "- Fix the failing test\n- Add a regression test",
                                 "--dangerously-skip-permissions", "--", "--version"};
  for (const auto& h : harnesses) {
    for (const std::string& prompt : prompts) {
      SCOPED_TRACE(std::string(h.harness) + " with " + prompt);
      TurnSpec spec;
      spec.descriptor = find_harness_descriptor(h.harness);
      spec.binary = "bin";
      spec.prompt = prompt;
      spec.output_format = OF::Json;
      // A marker for the end of the options. The checks below use it to see whether the prompt
      // stands behind the extra arguments or is gone from the list.
      spec.extra_args = {"--extra"};
      const HarnessCommand command = compose_harness_command(spec);
      const Words& argv = command.argv;
      switch (h.delivery) {
        case Delivery::AfterDoubleDash: {
          // Keeps `argv.end() - 3` inside the list; a shorter one ends the test here.
          ASSERT_GE(argv.size(), 3u);
          // For "-x" the list has to end in "--extra", "--", "-x". If the extra arguments came
          // after the separator, the tool would read them as operands.
          EXPECT_EQ(Words(argv.end() - 3, argv.end()), (Words{"--extra", "--", prompt}));
          // The prompt "--" equals the separator, so it is counted twice; the other prompts must
          // appear exactly once.
          EXPECT_EQ(std::count(argv.begin(), argv.end(), prompt), prompt == "--" ? 2 : 1);
          EXPECT_EQ(command.stdin_payload, std::nullopt);
          break;
        }
        case Delivery::JoinedOption:
          EXPECT_EQ(std::count(argv.begin(), argv.end(), "--prompt=" + prompt), 1);
          // The bare prompt must not stand there as a word of its own as well. For the prompt "--"
          // this also shows that qwen gets no separator.
          EXPECT_EQ(std::count(argv.begin(), argv.end(), prompt), 0);
          EXPECT_EQ(command.stdin_payload, std::nullopt);
          break;
        case Delivery::Stdin:
          EXPECT_EQ(command.stdin_payload, prompt);
          // The prompt must not be sent twice, once as input and once as an argument.
          EXPECT_EQ(std::count(argv.begin(), argv.end(), prompt), 0);
          // With the marker last, no operand follows the options.
          EXPECT_EQ(argv.back(), "--extra");
          break;
      }
    }
  }
}

// opencode quotes a prompt argument that holds a space before its model sees it, but reads its
// input as written: every headless prompt, whatever its size or its bytes, the empty one too,
// goes there whole (the system text in front), and none of it stands on the command line.
TEST(TurnCommand, OpencodeHearsEveryPromptOnItsInputAsWritten) {
  // Inputs that quoting, trimming or a size limit would change: nothing at all, double quotes, a
  // leading dash, backslashes with line breaks, the separator, and 70000 blanks before a quoted
  // word. The last one is 70006 bytes long, and its quotes stand at the far end, where a cut would
  // lose them.
  const std::string prompts[] = {"",
                                 "Say \"two\" words.",
                                 "-x starts with a dash",
                                 "a \\ back\\slash\n\nand 'single' quotes\n",
                                 "--",
                                 std::string(70000, ' ') + "\"tail\""};
  // Each prompt runs without a system text and with a dash-led one, which makes twelve turns.
  const std::optional<std::string> systems[] = {std::nullopt, "- be brief"};
  for (const std::string& prompt : prompts) {
    for (const auto& system : systems) {
      // Cut to 40 characters so that a failure does not print the 70000 blanks.
      SCOPED_TRACE(prompt.substr(0, 40) + " with system " + system.value_or("(none)"));
      TurnSpec spec;
      spec.descriptor = find_harness_descriptor("opencode");
      spec.binary = "bin";
      spec.prompt = prompt;
      spec.system = system;
      spec.resume = "ses";
      spec.output_format = OF::Json;
      spec.extra_args = {"--extra"};
      const HarnessCommand command = compose_harness_command(spec);
      // The same list is expected for the twelve turns, so neither prompt nor system text can have
      // left a trace in it, not even an empty word for the empty prompt.
      EXPECT_EQ(command.argv,
                (Words{"bin", "run", "--format", "json", "--session", "ses", "--extra"}));
      // An empty prompt without a system text must give an empty payload, not a missing one. With
      // the system text it gives "- be brief\n\n", so the separator stays even when nothing
      // follows it.
      EXPECT_EQ(command.stdin_payload, system ? *system + "\n\n" + prompt : prompt);
    }
  }
}

// Where the system text rides the prompt, it is the word's first text that decides; goose's and
// claude's own system flags take a dash-led text (or file) joined to them.
TEST(TurnCommand, ADashLedSystemTextStaysData) {
  // One spec is changed step by step, and settings carry over: the system text holds throughout,
  // and the JSON format set for claude also applies to the last command. Moving a step changes
  // what the later ones expect.
  TurnSpec spec;
  spec.binary = "bin";
  spec.prompt = "go";
  spec.system = "- be brief";
  spec.descriptor = find_harness_descriptor("crush");
  HarnessCommand command = compose_harness_command(spec);
  // The prompt "go" alone could be an argument, but joined with the system text the word begins
  // with "- be brief". So the joined text moves to standard input and the command line keeps
  // neither part.
  EXPECT_EQ(command.argv, (Words{"bin", "run", "-q"}));
  EXPECT_EQ(command.stdin_payload, "- be brief\n\ngo");
  spec.descriptor = find_harness_descriptor("goose");
  command = compose_harness_command(spec);
  // The system text is joined to its flag with "=", where kRows expects two words for the harmless
  // "sys". The prompt is judged by itself: "go" has no leading dash and stays an argument after
  // "-t".
  EXPECT_EQ(command.argv, (Words{"bin", "run", "-q", "--with-builtin", "developer",
                                 "--system=- be brief", "-t", "go"}));
  EXPECT_EQ(command.stdin_payload, std::nullopt);
  spec.descriptor = find_harness_descriptor("claude-code");
  spec.output_format = OF::Json;
  command = compose_harness_command(spec);
  EXPECT_EQ(command.argv,
            (Words{"bin", "-p", "--permission-mode", "dontAsk", "--append-system-prompt=- be brief",
                   "--output-format", "json", "--", "go"}));
  // The system text is still set, so the file takes over from it here as it does in kRows, and its
  // dash-led name is joined to the flag in the same way.
  spec.system_file = "-sys.txt";
  command = compose_harness_command(spec);
  EXPECT_EQ(
      std::count(command.argv.begin(), command.argv.end(), "--append-system-prompt-file=-sys.txt"),
      1);
  // The loose name must be absent, or the tool could read it as an option of its own.
  EXPECT_EQ(std::count(command.argv.begin(), command.argv.end(), "-sys.txt"), 0);
}

// Looks at the command's prompt member, which is separate from the argument list. For codex in
// protocol mode it holds the system text and the prompt together; claude has a flag for the system
// text, so its prompt stays "go".
TEST(TurnCommand, ProtocolPromptCarriesTheSystemOnlyWhereItRidesThePrompt) {
  TurnSpec spec;
  spec.binary = "codex";
  spec.prompt = "go";
  spec.system = "sys";
  spec.input_mode = IM::Protocol;
  spec.descriptor = find_harness_descriptor("codex");
  EXPECT_EQ(compose_harness_command(spec).prompt, "sys\n\ngo");
  spec.descriptor = find_harness_descriptor("claude-code");
  EXPECT_EQ(compose_harness_command(spec).prompt, "go");
  spec.descriptor = find_harness_descriptor("codex");
  // Outside protocol mode the member stays the bare prompt even for codex, although the argument
  // itself carries the joined text, as the row "codex system inlined in argument" shows.
  spec.input_mode = IM::Argument;
  EXPECT_EQ(compose_harness_command(spec).prompt, "go");
}

// Covers the note that a second try adds after an answer that broke the schema: when it appears,
// how it quotes the old answer and its errors, and where it goes beside the schema instruction.
TEST(TurnCommand, SchemaRetryNote) {
  // The old answer is padded with line breaks, a tab and double blanks on purpose: the note must
  // quote it as "not json at all", trimmed and with each run of white space made one blank. The
  // two errors are joined with "; ".
  SchemaRetry retry{"  not\n\n json  at\tall ", {"missing `a`", "extra `b`"}};
  TurnSpec spec;
  spec.binary = "claude";
  spec.prompt = "go";
  spec.descriptor = find_harness_descriptor("claude-code");
  spec.native_schema = true;
  // Without a schema the retry adds nothing.
  EXPECT_EQ(compose_harness_command(spec, std::nullopt, &retry).prompt, "go");
  // With native schema support, the note follows the prompt directly after one blank, without the
  // "You must respond" instruction.
  HarnessCommand command = compose_harness_command(spec, std::string_view("{}"), &retry);
  EXPECT_EQ(command.prompt,
            "go Your previous response did not conform to the required JSON Schema. Previous "
            "response: not json at all -- Validation errors: missing `a`; extra `b`. Respond "
            "again with ONLY a single JSON value that strictly conforms to this JSON Schema (no "
            "prose, no code fences): {}");
  // An empty error list gets a text of its own in brackets, so the note still gives the model a
  // reason when no JSON value was found.
  EXPECT_EQ(build_schema_retry_prompt("S", "x", {}),
            "Your previous response did not conform to the required JSON Schema. Previous "
            "response: x -- Validation errors: (no JSON value could be extracted from the "
            "response). Respond again with ONLY a single JSON value that strictly conforms to "
            "this JSON Schema (no prose, no code fences): S");
  // A harness without native schema gets the instruction first, then the note.
  spec.descriptor = find_harness_descriptor("codex");
  // Set by hand because this spec, unlike those from compose, does not copy the flag from the
  // descriptor. Left at true from above, it would leave the instruction out.
  spec.native_schema = false;
  std::string prompt = compose_harness_command(spec, std::string_view("{}"), &retry).prompt;
  EXPECT_TRUE(prompt.starts_with("go You must respond"));
  // The match spans the seam: the instruction ends with the schema "{}", and the note begins one
  // blank later.
  EXPECT_NE(prompt.find("JSON Schema: {} Your previous response"), std::string::npos);
}

// A resumed codex turn states its sandbox as "-c sandbox_mode=..." and not with "--sandbox", as
// kRows shows. An extra argument can therefore set the same key again, and the mode's own value
// must then be repeated behind it.
TEST(TurnCommand, ResumedCodexReassertsItsSandboxAfterAConflictingOverride) {
  struct Case {
    const char* name;
    PM mode;
    bool resume;
    Words extra;
    // Empty when nothing may be added.
    Words tail;  // what follows the extra arguments
  };
  // An override counts in four spellings: "-c" or "--config" with the value as the next word, "-c"
  // glued to it, and "--config=". Blanks around the key are ignored, so " sandbox_mode = danger"
  // matches, but the key must be the whole name, so "sandbox=x" does not. A "-c" with nothing
  // after it is passed over without hiding an earlier match. Two overrides still bring one
  // repetition. Bypass and a turn that is not resumed add nothing.
  const Case cases[] = {
      {"read-only, -c with blanks",
       PM::ReadOnly,
       true,
       {"-c", " sandbox_mode = danger"},
       {"-c", "sandbox_mode=read-only"}},
      {"plan, --config=",
       PM::Plan,
       true,
       {"--foo", "--config=sandbox_mode=x"},
       {"-c", "sandbox_mode=read-only"}},
      {"auto, glued -c",
       PM::Auto,
       true,
       {"-csandbox_mode=x"},
       {"-c", "sandbox_mode=workspace-write"}},
      {"auto, --config then word",
       PM::Auto,
       true,
       {"--config", "sandbox_mode=x"},
       {"-c", "sandbox_mode=workspace-write"}},
      {"bypass appends nothing", PM::Bypass, true, {"-c", "sandbox_mode=x"}, {}},
      {"not resumed", PM::ReadOnly, false, {"-c", "sandbox_mode=x"}, {}},
      {"-c last is ignored", PM::ReadOnly, true, {"-c"}, {}},
      {"-c last, --config= earlier still matches",
       PM::ReadOnly,
       true,
       {"--config=sandbox_mode=y", "-c"},
       {"-c", "sandbox_mode=read-only"}},
      {"other key", PM::ReadOnly, true, {"-c", "sandbox=x"}, {}},
      {"first match only",
       PM::Auto,
       true,
       {"-c", "sandbox_mode=a", "-c", "sandbox_mode=b"},
       {"-c", "sandbox_mode=workspace-write"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TurnSpec spec;
    spec.binary = "codex";
    spec.prompt = "go";
    spec.descriptor = find_harness_descriptor("codex");
    spec.mode = c.mode;
    if (c.resume) spec.resume = "thr";
    spec.extra_args = c.extra;
    Words argv = compose_harness_command(spec).argv;
    // The options end with the extra arguments and the re-assertion; the operands follow "--".
    const auto dashes = std::find(argv.begin(), argv.end(), "--");
    // The distances below are measured from this separator. No case has "--" among its extra
    // arguments, so the first one found is the separator.
    ASSERT_NE(dashes, argv.end());
    // For the glued case this becomes "-csandbox_mode=x", "-c", "sandbox_mode=workspace-write".
    // Where tail is empty, the extra arguments alone must touch the separator, which shows that
    // nothing was added after them.
    Words expected_tail = c.extra;
    expected_tail.insert(expected_tail.end(), c.tail.begin(), c.tail.end());
    // Makes sure that stepping back from the separator stays inside the list.
    ASSERT_GE(dashes - argv.begin(), static_cast<long>(expected_tail.size()));
    EXPECT_EQ(Words(dashes - static_cast<long>(expected_tail.size()), dashes), expected_tail);
    // "--", "thr", "go" when resumed, and "--", "go" when not; this also makes the read of
    // dashes[1] below valid.
    ASSERT_EQ(argv.end() - dashes, c.resume ? 3 : 2);
    if (c.resume) {
      EXPECT_EQ(dashes[1], "thr");
    }
    // Compares the ending because Plan puts its preamble in front of the prompt in the same word.
    EXPECT_TRUE(argv.back().ends_with("go"));
  }
}

// Checks the small builders by themselves. The same level becomes one "-c" setting for codex and a
// flag with its value for claude, while cursor and goose give no arguments, so a requested level
// leaves their command unchanged.
TEST(TurnCommand, ReasoningArguments) {
  EXPECT_EQ(build_reasoning_args(find_harness_descriptor("codex")->reasoning, "high"),
            (Words{"-c", "model_reasoning_effort=high"}));
  EXPECT_EQ(build_reasoning_args(find_harness_descriptor("claude-code")->reasoning, "high"),
            (Words{"--effort", "high"}));
  EXPECT_TRUE(build_reasoning_args(find_harness_descriptor("cursor")->reasoning, "high").empty());
  EXPECT_TRUE(build_reasoning_args(find_harness_descriptor("goose")->reasoning, "high").empty());
  EXPECT_EQ(codex_plugin_args(false), (Words{"-c", "features.plugins=false"}));
  // Plugins turned on add no words at all rather than an explicit "features.plugins=true", which
  // is why the codex rows that set plugins show no such setting.
  EXPECT_TRUE(codex_plugin_args(true).empty());
}

}  // namespace
}  // namespace bridlewick
