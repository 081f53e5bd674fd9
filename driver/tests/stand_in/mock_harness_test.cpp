// The stand-in harness under a harness's name: what it records, what it replays, and the
// unkind behaviours the turn runner must survive; then one composed command run end to end.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "base/proc/child_process.hpp"
#include "driver/domain/adapters/command/turn_command.hpp"
#include "driver/domain/adapters/output/final_text.hpp"
#include "driver/domain/adapters/output/output_signals.hpp"
#include "driver/domain/adapters/output/tool_call_events.hpp"
#include "driver/domain/harness/harness_registry.hpp"
#include "driver/io/adapters/harness_binary.hpp"
#include "driver/testing/mock_harness_bin.hpp"
#include "base/json/json.hpp"

namespace bridlewick {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testing::MockHarnessBin;

base::ChildSpec spec_for(const MockHarnessBin& bin, std::string_view name,
                         std::vector<std::string> args) {
  base::ChildSpec spec;
  spec.program = (bin.bin_dir() / std::string(name)).string();
  spec.args = std::move(args);
  spec.env_add = bin.child_env();
  spec.cwd = bin.root();
  spec.stdin_mode = base::ChildStdio::pipe;
  return spec;
}

TEST(StandIn, RecordsAndReplaysPerInvocation) {
  MockHarnessBin bin;
  bin.install_all();
  ::base::testing::write_file_text(bin.root() / ".claude" / "settings.json", R"({"hooks":{}})");
  // UNSET_VARIABLE and missing.json exist nowhere in the test's set-up, so that the record has to
  // show how an absent variable and an absent file are written down. The top-level turns serve
  // goose, while curl has a list of its own under programs.
  bin.set_script(Json::parse(R"({
    "record_env": ["GOOSE_MODE", "UNSET_VARIABLE"],
    "record_files": [".claude/settings.json", "missing.json"],
    "turns": [{"stdout": ["first", {"text": "part", "newline": false, "delay_ms": 5}],
               "stderr": ["warn"], "exit": 3},
              {"stdout": ["second"]}],
    "programs": {"curl": {"turns": [{"stdout": ["{\"ok\":true}"]}]}}
  })"));
  auto spec = spec_for(bin, "goose", {"run", "-t", "hi there"});
  // Added to this spec's environment only, so the curl run below, which builds a fresh spec, does
  // not get it from here.
  spec.env_add.emplace_back("GOOSE_MODE", "approve");
  auto first = base::run_captured(spec, std::string_view("the prompt"));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status.code, 3);
  // A plain string gets a newline, while an entry with newline set to false is written bare:
  // "first" and "part" give "first\npart" with nothing after it.
  EXPECT_EQ(first->stdout_bytes, "first\npart");
  EXPECT_EQ(first->stderr_bytes, "warn\n");
  auto second = base::run_captured(spec);
  EXPECT_EQ(second->stdout_bytes, "second\n");
  EXPECT_EQ(base::run_captured(spec)->stdout_bytes, "second\n");  // the last turn repeats
  // Curl answers from its own list even after three goose runs; had it shared goose's turns, it
  // would have printed "second" here.
  EXPECT_EQ(base::run_captured(spec_for(bin, "curl", {"-K", "-"}))->stdout_bytes,
            "{\"ok\":true}\n");

  auto records = bin.records("goose");
  // Goose ran three times, and curl's run is kept apart under its own name.
  ASSERT_EQ(records.size(), 3u);
  // The program's full path is the first element, ahead of the three arguments. It is spliced into
  // JSON text as it stands, so the comparison needs a temporary path with no quote or backslash in
  // it.
  EXPECT_EQ(records[0]["argv"], Json::parse(R"([")" + (bin.bin_dir() / "goose").string() +
                                            R"(","run","-t","hi there"])"));
  EXPECT_EQ(records[0]["stdin"], "the prompt");
  // A variable that was asked for but not set is recorded as null rather than left out, which
  // keeps it apart from one set to an empty string.
  EXPECT_EQ(records[0]["env"], Json::parse(R"({"GOOSE_MODE":"approve","UNSET_VARIABLE":null})"));
  // File contents are recorded as a string, not as parsed JSON, hence the escaped quotes inside
  // the expected value.
  EXPECT_EQ(records[0]["files"],
            Json::parse(R"({".claude/settings.json":"{\"hooks\":{}}","missing.json":null})"));
  EXPECT_EQ(records[0]["cwd"], bin.root().string());
  EXPECT_EQ(bin.records("curl").size(), 1u);
}

TEST(StandIn, SleepsIgnoresSigtermAndLeavesAGrandchild) {
  MockHarnessBin bin;
  bin.install("codex");
  // The sleeps of 30 s are far longer than the 200 ms wait below, so a child that is gone by then
  // was ended by the signal and not by its own script.
  bin.set_script(
      Json::parse(R"({"turns": [{"read_stdin": false, "ignore_sigterm": true, "sleep_ms": 30000,
                                            "grandchild_sleep_ms": 30000, "stdout": ["started"]}]})"));
  auto spec = spec_for(bin, "codex", {});
  spec.stdin_mode = base::ChildStdio::null;
  auto child = base::ChildProcess::spawn(spec);
  ASSERT_TRUE(child.has_value());
  // Wait for its line, so the handler is in place before the signal.
  char buffer[16];
  // A result of 0 would mean end of file, that is, a child that closed its output without having
  // printed its line.
  ASSERT_GT(::read(child->stdout_pipe().get(), buffer, sizeof buffer), 0);
  child->kill_group(SIGTERM);
  auto still = child->wait_for(std::chrono::milliseconds(200));
  // The result has two layers: the outer one says whether the wait itself worked, the inner one
  // holds a status only if the child ended within the 200 ms.
  ASSERT_TRUE(still.has_value());
  EXPECT_FALSE(still->has_value());  // SIGTERM ignored
  // SIGKILL can be neither caught nor ignored, so the wait that follows does not last the script's
  // 30 s.
  child->kill_group(SIGKILL);
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGKILL);
}

TEST(StandIn, ScriptWithoutInterpreterCannotStart) {
  MockHarnessBin bin;
  // The script file exists, but the kernel refuses to execute it when its interpreter is absent.
  // That has to surface as a failed spawn, not as a child that starts and then exits with an
  // error.
  fs::path script = bin.install_missing_interpreter("qwen");
  base::ChildSpec spec;
  spec.program = script.string();
  auto child = base::ChildProcess::spawn(spec);
  EXPECT_FALSE(child.has_value());
}

TEST(StandIn, ComposedCodexTurnEndToEnd) {
  MockHarnessBin bin;
  bin.install_all();
  const char* lines[] = {
      R"({"type":"thread.started","thread_id":"thr-9"})",
      R"({"type":"turn.started"})",
      R"({"type":"item.started","item":{"id":"c","type":"command_execution","command":"ls"}})",
      R"({"type":"item.completed","item":{"id":"c","type":"command_execution","command":"ls","exit_code":0,"aggregated_output":"a\n"}})",
      R"({"type":"item.completed","item":{"id":"m","type":"agent_message","text":"all done"}})",
      R"({"type":"turn.completed","usage":{"input_tokens":10,"cached_input_tokens":4,"output_tokens":2}})"};
  Json turn = {{"stdout", Json::array()}};
  for (const char* line : lines) turn["stdout"].push_back(line);
  bin.set_script(Json{{"turns", Json::array({turn})}});

  const HarnessDescriptor& codex = *find_harness_descriptor("codex");
  auto env = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "PATH") return bin.bin_dir().string();
    return std::nullopt;
  };
  BinaryResolution resolved = find_on_path(codex, "codex", {}, {}, env);
  ASSERT_TRUE(resolved.found);

  TurnSpec spec;
  spec.descriptor = &codex;
  spec.binary = resolved.path->string();
  spec.prompt = "list files";
  spec.output_format = OutputFormat::Json;
  spec.input_mode = InputMode::Stdin;
  spec.mode = PermissionMode::Auto;
  HarnessCommand command = compose_harness_command(spec);

  base::ChildSpec child;
  // The composed argv starts with the program, while ChildSpec keeps the program apart from its
  // arguments; copying from begin() would pass the path twice.
  child.program = command.argv.front();
  child.args.assign(command.argv.begin() + 1, command.argv.end());
  child.env_add = bin.child_env();
  child.stdin_mode = base::ChildStdio::pipe;
  // The payload is dereferenced unchecked, which relies on InputMode::Stdin having been chosen
  // above.
  auto run = base::run_captured(child, std::string_view(*command.stdin_payload));
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->status.code, 0);

  auto record = bin.records("codex").at(0);
  EXPECT_EQ(record["stdin"], "list files");
  // With the prompt sent over stdin, the command line ends in "-" in its place.
  EXPECT_EQ(record["argv"].back(), "-");
  EXPECT_EQ(extract_final_text(run->stdout_bytes, OutputFormat::Json),
            (FinalText{"all done", "json:codex-agent-message"}));
  EXPECT_EQ(extract_session_id(run->stdout_bytes), "thr-9");
  // Usage lists input, output, then cache reads, whereas the event gives the cached count second:
  // 10, 4, 2 becomes 10, 2, 4. The 4 cached tokens are not subtracted from the 10.
  EXPECT_EQ(extract_usage(run->stdout_bytes), (UsageReading{Usage{10, 2, 4, {}, {}}, "json"}));
  auto events = collect_action_events(run->stdout_bytes, OutputFormat::Json);
  ASSERT_TRUE(events);
  EXPECT_EQ(events->events.size(), 2u);
  // The item's started line carries no exit code; the Completed status rests on the later line
  // with the same id.
  EXPECT_EQ(events->events[0].status, ToolCallStatus::Completed);
}

}  // namespace
}  // namespace bridlewick
