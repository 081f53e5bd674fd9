// A stop at every step of a turn, on every path a turn of the driver takes, as one table: the
// stand-in tool or server replays what the real one printed up to the step and is held there, the
// run is stopped, and every row comes to the same ending: `cancelled`, with the words the turn had
// said and what it had spent, the stop taken within its grace (or, for a tool that ignores it, at
// the bound its grace sets), nothing of the turn left running and the session's lock free.
//
// The stops, as they reach the driver:
// - Interrupt: `bridlewick interrupt --session S` without `--input`, on a controlled turn.
// - Sigint, Sigterm: the signal to the driver. They reach the turn through the process's own stop
//   flag, which every wait of a turn reads beside the caller's stop flag and the host's hook
//   (turn_stop_requested): one code path with `tessaloom cancel`, `cancel --kill`, Ctrl-C and
//   SIGTERM of a run, which raise a member's flag or answer its hook's question. The two signals
//   differ only in the run's exit status, so a row takes one or the other.
// - Bound: a SIGINT to a run whose tool ignores SIGTERM: the driver kills it once the stop's grace
//   is over, as whatever still runs at the run's stop bound is killed. A server's turn has no
//   process of ours to kill; how its stop is bounded is ServerTurn's to show.
// A turn stopped before its prompt went out never ran: its prompt is never sent, it is not
// counted as run and says nothing of a session id, and a redirection meanwhile is refused as the
// turn is starting. A dialogue's interrupt reaches its tool once the tool named the turn; before
// that, and under the run's stop, the driver ends the tool itself.
// The gates are files and logs the stand-ins write as they reach a step, never a sleep.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs/file_lock.hpp"
#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/proc/child_process.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/stop_words.hpp"
#include "base/testing/testdata.hpp"
#include "driver/io/control/interrupt_command.hpp"
#include "driver/testing/recordings.hpp"
#include "driver/testing/turn_steps.hpp"
#include "driver/tests/run_entry/run_entry_fixture.hpp"
#include "driver/tests/turn/turn_test_support.hpp"

namespace bridlewick {
namespace {

using base::Json;
using base::testing::eventually;
using testing::recorded_lines;
using testing::usage_of;
namespace fs = std::filesystem;

// The path a turn takes through the driver: a child's stream read as it prints it (the six
// harnesses that run headless), a controlled turn over a child's streams (claude's control
// requests, codex's app server, copilot's ACP), or a turn on the harness's own server.
enum class Path {
  ClaudeStream,
  QwenStream,
  GooseStream,
  CursorStream,
  CodexExec,
  CrushText,
  ClaudeControl,
  CodexAppServer,
  CopilotAcp,
  OpencodeServer,
  CrushServer,
};

using Step = testing::TurnStep;

enum class Stop { Interrupt, Sigint, Sigterm, Bound };

struct Row {
  const char* name;
  Path path;
  Step step;
  Stop stop;
  Json text;   // the words the turn keeps; null: none
  Json usage;  // what it spent, as the report says it; null: nothing was told
  // The error the report gives: how the stop was taken, and when.
  std::string error;
};

// What a row's stand-in was set up as, and how the test knows it reached the step.
struct Staged {
  std::vector<std::string> args;
  fs::path cwd;
  std::function<bool()> reached;
  // The processes of the turn the stand-in named once it got there: none for a server's turn,
  // which runs on the server.
  std::function<std::vector<pid_t>()> turn_processes;
  // The route of the server's stop of the turn, which it must have been sent once its prompt went
  // out, and never before.
  const char* stop_route = nullptr;
  // The method of a dialogue's prompt, which its peer must have been sent once, or never when the
  // turn was stopped before it; and of its stop, which reaches the peer once when the stop is an
  // interrupt of a turn the tool had named, never otherwise (the driver ends the tool itself).
  const char* prompt_method = nullptr;
  const char* stop_method = nullptr;
  int stops_said = 0;
};

std::vector<std::string> first_lines(const std::vector<std::string>& lines, std::size_t count) {
  return {lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(count)};
}

std::size_t index_of(const std::vector<std::string>& lines, std::string_view part) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(part) != std::string::npos) return i;
  }
  ADD_FAILURE() << part;
  return lines.size();
}

// Whether the turn's prompt had gone out by the row's step: a child is given it as it starts,
// claude's control stream as it opens; a dialogue sends it once its session is open, and a server
// turn once its server is up and its session open. A turn stopped before that never ran.
bool prompt_went_out(const Row& row) {
  switch (row.path) {
    case Path::CodexAppServer:
    case Path::CopilotAcp:
    case Path::OpencodeServer:
    case Path::CrushServer:
      return row.step != Step::Starting && row.step != Step::ServerComingUp &&
             row.step != Step::SessionOpening;
    default:
      return true;
  }
}

// How often a dialogue's stop reaches its tool: an interrupt of a turn the tool named (codex names
// its turn as it answers the prompt; ACP's prompt is the turn) goes out once; the run's stop, and
// an interrupt before the tool could take one, are carried out by ending the tool.
int stops_said(const Row& row) {
  if (row.stop != Stop::Interrupt || !prompt_went_out(row)) return 0;
  return row.path == Path::CodexAppServer && row.step == Step::PromptPosted ? 0 : 1;
}

// Whether a path's stand-in replays a recording of a shared suite rather than the project's own.
bool reads_suite(Path path) {
  return path == Path::QwenStream || path == Path::CodexExec;
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  std::istringstream in(base::testing::read_file_text(file));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class StopAtEveryStep : public testing::DriverRunTest, public ::testing::WithParamInterface<Row> {
 protected:
  void TearDown() override { stop_pooled_servers(); }

  fs::path reached_file() const { return home_.path() / "reached"; }
  fs::path progress_file() const { return home_.path() / "progress.json"; }
  fs::path store() const { return home_.path() / "sessions"; }
  static constexpr const char* kSession = "stopped";

  std::vector<std::string> run_args(std::vector<std::string> extra) const {
    std::vector<std::string> args = {
        "run",    "--no-config",   "--compact",      "--prompt",  "Say hello.", "--session",
        kSession, "--session-dir", store().string(), "--timeout", "120"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // A headless tool printing `lines` and held after them; a helper it started stays in its group.
  Staged child_stream(std::vector<std::string> lines, bool ignores_stop, const char* harness,
                      const char* format) {
    Json out = Json::array();
    for (const std::string& line : lines) out.push_back(line);
    out.push_back(Json{{"hold", reached_file().string()}});
    Json turn{{"stdout", out}, {"grandchild_sleep_ms", 300000}};
    if (ignores_stop) turn["ignore_sigterm"] = true;
    bin_.set_script(Json{{"turns", Json::array({turn})}});
    std::vector<std::string> extra = {"--harness", harness};
    if (format != nullptr) {
      extra.push_back("--output-format");
      extra.push_back(format);
    }
    Staged staged;
    staged.args = run_args(extra);
    staged.reached = [this] { return fs::exists(reached_file()); };
    staged.turn_processes = [this] { return testing::read_pids(reached_file(), 2); };
    return staged;
  }

  // A controlled turn's peer, whose progress file says where it stands.
  Staged peer(Json turn, const char* harness, std::function<bool(const Json&)> at_step) {
    turn["progress"] = progress_file().string();
    bin_.set_script(Json{{"turns", Json::array({turn})}});
    Staged staged;
    staged.args = run_args({"--harness", harness, "--control"});
    staged.reached = [this, at_step] {
      const auto read = base::parse_json(base::testing::read_file_text(progress_file()));
      return read && read->is_object() && at_step(*read);
    };
    staged.turn_processes = [this] {
      const auto read = base::parse_json(base::testing::read_file_text(progress_file()));
      if (!read || !(*read)["pid"].is_number_integer()) return std::vector<pid_t>{};
      return std::vector<pid_t>{(*read)["pid"].get<pid_t>()};
    };
    return staged;
  }

  // A recorded JSON-RPC dialogue replayed up to `hold_at`, held there until the driver sends
  // `until` (the stop reaching the tool), or for good; reached once the driver's message of
  // `ready` came.
  Staged replay(const std::vector<std::string>& recorded, std::size_t hold_at, const char* ready,
                const char* until, bool ignores_stop, const char* harness) {
    Json turn{{"peer", "replay"}, {"stdout", recorded}, {"hold_at", hold_at}};
    if (until != nullptr) turn["hold_until"] = until;
    if (ignores_stop) turn["ignore_sigterm"] = true;
    Staged staged = peer(turn, harness, [hold_at, ready = std::string(ready)](const Json& read) {
      return read["emitted"] == hold_at && !read["received"].empty() &&
             read["received"].back() == ready;
    });
    const bool codex = std::string_view(harness) == "codex";
    staged.prompt_method = codex ? "turn/start" : "session/prompt";
    staged.stop_method = codex ? "turn/interrupt" : "session/cancel";
    return staged;
  }

  // claude under control, answering the prompt with `lines` and the interrupt with `stopped`.
  Staged claude_control(std::vector<std::string> lines, std::vector<std::string> stopped,
                        bool ignores_stop, bool lingers) {
    Json turn{{"peer", "claude"},      {"hold_first", true},
              {"answer_lines", lines}, {"interrupt_answer", stopped},
              {"exit_code", 1},        {"linger", lingers}};
    if (ignores_stop) turn["ignore_sigterm"] = true;
    const std::size_t count = lines.size();
    // A turn that answered is stopped once the driver read its answer (it then ends claude's
    // input): a stop that came between claude's answer and its reading is another step.
    return peer(turn, "claude-code", [count, lingers](const Json& read) {
      return read["emitted"] == count && !read["received"].empty() &&
             (!lingers || read.value("input_ended", false));
    });
  }

  // A turn on the harness's own server.
  Staged server(const char* harness, const char* mode, std::string prompt,
                std::function<bool()> reached, const char* stop_route) {
    Staged staged;
    staged.args = run_args({"--harness", harness, "--mode", mode, "--control"});
    // The prompt in place of the run's own.
    staged.args[4] = std::move(prompt);
    staged.reached = std::move(reached);
    staged.turn_processes = [] { return std::vector<pid_t>{}; };
    staged.stop_route = stop_route;
    return staged;
  }

  // The row's stand-in, held at its step; `suite` is the shared suite's folder, for the paths
  // that replay one of its recordings.
  Staged stage(const Row& row, const fs::path& suite) {
    const bool bound = row.stop == Stop::Bound;
    const bool interrupt = row.stop == Stop::Interrupt;
    const auto claude_at = testing::claude_stream_at;
    switch (row.path) {
      case Path::ClaudeStream:
        bin_.install("claude");
        return child_stream(claude_at(row.step), bound, "claude-code", "stream-json");
      case Path::QwenStream: {
        const auto lines = lines_of(suite / "qwen/local/stream-json-turn1.jsonl");
        bin_.install("qwen");
        const std::size_t answer = index_of(lines, R"("type":"assistant")");
        return child_stream(row.step == Step::Answered ? lines : first_lines(lines, answer + 1),
                            bound, "qwen", "stream-json");
      }
      case Path::GooseStream: {
        const auto lines = recorded_lines("goose/stream-json.jsonl");
        bin_.install("goose");
        Staged staged = child_stream(row.step == Step::Answered ? lines : first_lines(lines, 1),
                                     bound, "goose", "stream-json");
        // A headless goose takes no mode that would stop it at a guarded call.
        staged.args.insert(staged.args.end(), {"--mode", "bypass"});
        return staged;
      }
      case Path::CursorStream: {
        const auto lines = recorded_lines("cursor/stream-json-tool.jsonl");
        bin_.install("cursor-agent");
        const std::size_t started = index_of(lines, R"("subtype":"started")");
        const std::size_t answer = index_of(lines, R"("type":"assistant")");
        std::vector<std::string> cut = lines;
        if (row.step == Step::ToolEvents) cut = first_lines(lines, started + 1);
        if (row.step == Step::SecondStep) cut = first_lines(lines, started + 2);
        if (row.step == Step::FirstWords) cut = first_lines(lines, answer + 1);
        return child_stream(cut, bound, "cursor", "stream-json");
      }
      case Path::CodexExec: {
        const auto lines = lines_of(suite / "codex/local/exec-json-session-turn1.jsonl");
        bin_.install("codex");
        const std::size_t answer = index_of(lines, R"("type":"item.completed")");
        std::vector<std::string> cut = lines;
        if (row.step == Step::Starting) cut = first_lines(lines, answer);
        if (row.step == Step::FirstWords) cut = first_lines(lines, answer + 1);
        return child_stream(cut, bound, "codex", "json");
      }
      case Path::CrushText: {
        bin_.install("crush");
        Staged staged = child_stream(recorded_lines("crush/ok.stdout"), bound, "crush", nullptr);
        // A headless crush names no session a later turn could continue: it runs unnamed.
        const auto named = std::find(staged.args.begin(), staged.args.end(), "--session");
        staged.args.erase(named, named + 2);
        return staged;
      }
      case Path::ClaudeControl: {
        bin_.install("claude");
        // After the interrupt, what claude printed for one at that step.
        return claude_control(claude_at(row.step), testing::claude_stopped_at(row.step), bound,
                              row.step == Step::Answered);
      }
      case Path::CodexAppServer: {
        bin_.install("codex");
        const auto cut = recorded_lines("codex/app-server-interrupted-with-text.jsonl");
        const auto whole = recorded_lines("codex/app-server-thread-turn1.jsonl");
        const char* until = interrupt ? "turn/interrupt" : nullptr;
        switch (row.step) {
          case Step::Starting:
            return replay(cut, 0, "initialize", nullptr, bound, "codex");
          case Step::SessionOpening:
            return replay(cut, index_of(cut, R"({"id":2,"result")"), "thread/start", nullptr, bound,
                          "codex");
          case Step::PromptPosted:
            return replay(cut, index_of(cut, R"({"id":3,"result")"), "turn/start", nullptr, bound,
                          "codex");
          case Step::FirstWords:
            return replay(cut, index_of(cut, R"({"id":4,"result")"), "turn/start", until, bound,
                          "codex");
          default:
            return replay(whole, index_of(whole, R"("method":"turn/completed")"), "turn/start",
                          until, bound, "codex");
        }
      }
      case Path::CopilotAcp: {
        bin_.install("copilot");
        const auto cut = recorded_lines("copilot/acp-cancelled-with-text.jsonl");
        const auto before = recorded_lines("copilot/acp-interrupted.jsonl");
        const auto tool = recorded_lines("copilot/acp-tool-then-500.jsonl");
        const auto whole = recorded_lines("copilot/acp-text.jsonl");
        const char* until = interrupt ? "session/cancel" : nullptr;
        switch (row.step) {
          case Step::Starting:
            return replay(cut, 0, "initialize", nullptr, bound, "copilot");
          case Step::SessionOpening:
            return replay(cut, 1, "session/new", nullptr, bound, "copilot");
          case Step::PromptPosted:
            return replay(before, index_of(before, R"("id":3,"result")"), "session/prompt", until,
                          bound, "copilot");
          case Step::FirstWords:
            return replay(cut, index_of(cut, R"("id":3,"result")"), "session/prompt", until, bound,
                          "copilot");
          case Step::ToolEvents:
            return replay(tool, index_of(tool, R"("sessionUpdate":"tool_call_update")"),
                          "session/prompt", until, bound, "copilot");
          default:
            return replay(whole, index_of(whole, R"("id":3,"result")"), "session/prompt", until,
                          bound, "copilot");
        }
      }
      case Path::OpencodeServer: {
        bin_.install("opencode");
        const char* route = "/interrupt ";
        const auto recorded = recorded_lines("opencode/serve-events-interrupted-mid-answer.jsonl");
        switch (row.step) {
          case Step::ServerComingUp:
            bin_.set_script(Json{{"server_start_hold", reached_file().string()}});
            return server(
                "opencode", "bypass", "Say hello.", [this] { return fs::exists(reached_file()); },
                route);
          case Step::SessionOpening: {
            const fs::path folder = home_.path() / "work" / "session-hangs";
            fs::create_directories(folder);
            Staged staged = server(
                "opencode", "bypass", "Say hello.",
                [this] { return !server_requests("POST /api/session {").empty(); }, route);
            staged.cwd = folder;
            return staged;
          }
          case Step::PromptPosted:
          case Step::FirstWords: {
            const std::size_t last =
                index_of(recorded, row.step == Step::FirstWords ? "session.next.text.delta"
                                                                : "session.next.prompted");
            bin_.set_script(Json{{"server_replay", first_lines(recorded, last + 1)},
                                 {"server_turn_held", reached_file().string()}});
            return server(
                "opencode", "bypass", "replay the stop",
                [this] { return fs::exists(reached_file()); }, route);
          }
          default:
            // The stand-in's own turn: a step that ran a tool (billed 12/7), then the answer's
            // text, ended; the step it stands in ends (billed 12/7 again) once it is stopped.
            bin_.set_script(Json{{"server_turn_held", reached_file().string()}});
            return server(
                "opencode", "bypass", "hold on", [this] { return fs::exists(reached_file()); },
                route);
        }
      }
      case Path::CrushServer:
        bin_.install("crush");
        if (row.step == Step::ServerComingUp) {
          bin_.set_script(Json{{"server_start_hold", reached_file().string()}});
          return server(
              "crush", "default", "Say hello.", [this] { return fs::exists(reached_file()); },
              "/cancel?");
        }
        bin_.set_script(Json{{"server_turn_held", reached_file().string()}});
        return server(
            "crush", "default", "hold on", [this] { return fs::exists(reached_file()); },
            "/cancel?");
    }
    ADD_FAILURE() << "no stand-in for the row's path";
    return {};
  }

  // Whether any lock of the session store is still held by someone.
  std::vector<std::string> held_locks() const {
    std::vector<std::string> held;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(store(), ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->path().extension() != ".lock") continue;
      auto fd = base::open_lock_file(it->path());
      if (!fd) continue;
      const auto elsewhere = base::locked_elsewhere(fd->get());
      if (!elsewhere || *elsewhere) held.push_back(it->path().string());
    }
    return held;
  }

  std::size_t leases() const {
    std::size_t count = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(pool_dir(), ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->path().extension() == ".lease") ++count;
    }
    return count;
  }
};

TEST_P(StopAtEveryStep, EndsCancelledWithWhatTheTurnSaidAndSpent) {
  const Row& row = GetParam();
  fs::path suite;
  if (reads_suite(row.path)) {
    TESSALOOM_TESTDATA(suite, base::testing::TestdataSuite::harness_output);
  }
  const Staged staged = stage(row, suite);
  base::ChildSpec started = spec(staged.args);
  if (!staged.cwd.empty()) started.cwd = staged.cwd;
  auto child = base::ChildProcess::spawn(std::move(started));
  ASSERT_TRUE(child) << child.error().text;
  // The run may end before its turn gets there (refused, say): that is said at once.
  const auto ended = [&] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(child->pid()), &info, WEXITED | WNOHANG | WNOWAIT) ==
               0 &&
           info.si_pid != 0;
  };
  ASSERT_TRUE(eventually([&] { return staged.reached() || ended(); }) && staged.reached())
      << "the turn never reached its step: " << read_stderr_to_end(*child);
  const std::vector<pid_t> turn = staged.turn_processes();
  const bool prompted = prompt_went_out(row);
  // A turn still starting refuses a redirection in words that say so: there is no prompt yet to
  // redirect.
  if (row.stop == Stop::Interrupt && !prompted) {
    const auto redirect = run(
        {"interrupt", "--session", kSession, "--session-dir", store().string(), "--input", "go"});
    EXPECT_TRUE(redirect.status.exited_with(kExitNotServed)) << redirect.stdout_bytes;
    EXPECT_NE(redirect.stdout_bytes.find("\"reason\":\"turn_starting\""), std::string::npos)
        << redirect.stdout_bytes;
  }
  switch (row.stop) {
    case Stop::Interrupt:
      EXPECT_TRUE(testing::interrupt_once_live(store().string(), kSession, std::nullopt));
      break;
    case Stop::Sigint:
    case Stop::Bound:
      ::kill(child->pid(), SIGINT);
      break;
    case Stop::Sigterm:
      ::kill(child->pid(), SIGTERM);
      break;
  }
  const std::string out = read_to_end(*child);
  const std::string err = read_stderr_to_end(*child);
  auto status = child->wait();
  ASSERT_TRUE(status);
  const int exit_code = row.stop == Stop::Interrupt ? 1 : row.stop == Stop::Sigterm ? 143 : 130;
  EXPECT_TRUE(status->exited_with(exit_code)) << err;
  const auto report = base::parse_json(out);
  ASSERT_TRUE(report && report->is_object()) << out << err;
  const Json& result = (*report)["results"][0];
  EXPECT_EQ(result["status"], "cancelled") << result;
  EXPECT_EQ(result["text"], row.text) << result;
  EXPECT_EQ(result["usage"], row.usage.is_null()
                                 ? usage_of(std::nullopt, std::nullopt, std::nullopt, std::nullopt)
                                 : row.usage)
      << result;
  EXPECT_EQ(base::testing::without_start_race(result.value("error", "")), row.error) << result;
  EXPECT_EQ(result["attempts"], prompted ? 1 : 0) << result;
  // A turn that never ran had no session id to give.
  if (!prompted) {
    EXPECT_EQ(err.find("exposed no session id"), std::string::npos) << err;
  }
  // Nothing of the turn runs on.
  for (const pid_t pid : turn) EXPECT_TRUE(testing::process_ended(pid)) << pid;
  if (staged.stop_route != nullptr) {
    const std::string log = server_requests("");
    EXPECT_EQ(log.find(staged.stop_route) != std::string::npos, prompted) << log;
    EXPECT_EQ(leases(), 0u);
  }
  if (staged.prompt_method != nullptr) {
    const Json told =
        base::parse_json(base::testing::read_file_text(progress_file())).value_or(Json::object());
    const auto said = [&](const char* method) {
      int count = 0;
      for (const Json& received : told["received"]) count += received == method ? 1 : 0;
      return count;
    };
    EXPECT_EQ(said(staged.prompt_method), prompted ? 1 : 0) << told;
    EXPECT_EQ(said(staged.stop_method), stops_said(row)) << told;
  }
  EXPECT_EQ(held_locks(), std::vector<std::string>{});
}

void PrintTo(const Row& row, std::ostream* out) {
  *out << row.name;
}

std::string row_name(const ::testing::TestParamInfo<Row>& info) {
  return info.param.name;
}

// The words of each way a stop is taken: a child the driver ended within its grace, or killed at
// the end of it; a turn whose tool took an interrupt, before or after it had begun its answer, or
// that an interrupt stopped as it started; a server's turn, by an interrupt or by the run, once
// the server had it or before.
std::string ended(std::string_view tool) {
  return fmt::format(
      "`{}` was cancelled: bridlewick asked it to stop (SIGTERM) and it ended within the 5 s it "
      "was given. Suggestion: re-run when the work should complete",
      tool);
}
std::string killed(std::string_view tool) {
  return fmt::format(
      "`{}` was cancelled: bridlewick asked it to stop (SIGTERM), and killed it and its process "
      "group when it had not ended within 5 s. Suggestion: re-run when the work should complete",
      tool);
}
std::string asked(std::string_view tool) {
  return fmt::format(
      "`{}` was cancelled: bridlewick sent it its request to stop the turn and it ended within the "
      "2500 ms it was given. Suggestion: re-run when the work should complete",
      tool);
}
std::string interrupted(std::string_view harness, bool answered) {
  return fmt::format("harness `{}` stopped its turn on an interrupt {}", harness,
                     answered ? "after it had begun its answer; its text is what it had said by "
                                "then"
                              : "before it gave an answer");
}
std::string interrupted_starting(std::string_view harness) {
  return fmt::format(
      "harness `{}` was stopped on an interrupt as it started, before its prompt went out",
      harness);
}
const std::string kServerInterrupted =
    "the turn was stopped on an interrupt: the control server took the stop and the turn ended "
    "before it finished";
const std::string kServerCancelled =
    "the turn was cancelled: bridlewick asked the control server to stop it, and the server "
    "stopped it before it finished. Suggestion: re-run when the work should complete";
const std::string kServerInterruptedStarting =
    "the turn was stopped on an interrupt as it started, before the control server took it";
const std::string kServerCancelledStarting =
    "the turn was cancelled before the control server took it. Suggestion: re-run when the work "
    "should complete";

// What claude's, copilot's and opencode's stopped turns said, as the recordings hold it.
const Json kClaudeFirstWords = "I'll run the command.";
const Json kClaudeCut = "The first part of the answer, cut here";
const Json kClaudeAnswer = "The scripted backend says: 42 otters.";
const Json kFirstWords = "First words of the answer";
const Json kNothing;

const Row kRows[] = {
    // claude headless: its stream as it printed it, every step.
    {"ClaudeStreamSpawnedSigint", Path::ClaudeStream, Step::Spawned, Stop::Sigint, kNothing,
     kNothing, ended("claude")},
    {"ClaudeStreamStartingSigterm", Path::ClaudeStream, Step::Starting, Stop::Sigterm, kNothing,
     kNothing, ended("claude")},
    {"ClaudeStreamFirstWordsSigint", Path::ClaudeStream, Step::FirstWords, Stop::Sigint,
     kClaudeFirstWords, kNothing, ended("claude")},
    {"ClaudeStreamToolEventsSigterm", Path::ClaudeStream, Step::ToolEvents, Stop::Sigterm,
     kClaudeFirstWords, kNothing, ended("claude")},
    {"ClaudeStreamSecondStepSigint", Path::ClaudeStream, Step::SecondStep, Stop::Sigint,
     kClaudeFirstWords, kNothing, ended("claude")},
    {"ClaudeStreamAnsweredSigterm", Path::ClaudeStream, Step::Answered, Stop::Sigterm,
     kClaudeAnswer, usage_of(12, 7, 0, 0.000188, 0), ended("claude")},
    {"ClaudeStreamToolEventsBound", Path::ClaudeStream, Step::ToolEvents, Stop::Bound,
     kClaudeFirstWords, kNothing, killed("claude")},
    // The other headless tools, at the steps their recordings hold.
    {"QwenStreamFirstWordsSigterm", Path::QwenStream, Step::FirstWords, Stop::Sigterm, "hi",
     kNothing, ended("qwen")},
    {"QwenStreamAnsweredSigint", Path::QwenStream, Step::Answered, Stop::Sigint, "hi",
     usage_of(40, 10, 0, std::nullopt), ended("qwen")},
    {"GooseStreamFirstWordsSigint", Path::GooseStream, Step::FirstWords, Stop::Sigint,
     kClaudeAnswer, kNothing, ended("goose")},
    {"GooseStreamAnsweredSigterm", Path::GooseStream, Step::Answered, Stop::Sigterm, kClaudeAnswer,
     usage_of(12, 7, std::nullopt, std::nullopt), ended("goose")},
    {"CursorStreamToolEventsSigint", Path::CursorStream, Step::ToolEvents, Stop::Sigint, kNothing,
     kNothing, ended("cursor-agent")},
    {"CursorStreamSecondStepSigterm", Path::CursorStream, Step::SecondStep, Stop::Sigterm, kNothing,
     kNothing, ended("cursor-agent")},
    {"CursorStreamAnsweredSigint", Path::CursorStream, Step::Answered, Stop::Sigint,
     "It prints `hello world`.", usage_of(14948, 103, std::nullopt, std::nullopt),
     ended("cursor-agent")},
    {"CodexExecStartingSigterm", Path::CodexExec, Step::Starting, Stop::Sigterm, kNothing, kNothing,
     ended("codex")},
    {"CodexExecFirstWordsSigint", Path::CodexExec, Step::FirstWords, Stop::Sigint,
     "Sure, here you go.", kNothing, ended("codex")},
    {"CodexExecAnsweredSigterm", Path::CodexExec, Step::Answered, Stop::Sigterm,
     "Sure, here you go.", usage_of(100, 10, 0, std::nullopt, 0), ended("codex")},
    {"CodexExecAnsweredBound", Path::CodexExec, Step::Answered, Stop::Bound, "Sure, here you go.",
     usage_of(100, 10, 0, std::nullopt, 0), killed("codex")},
    {"CrushTextFirstWordsSigint", Path::CrushText, Step::FirstWords, Stop::Sigint, kClaudeAnswer,
     kNothing, ended("crush")},
    // claude under control: an interrupt is answered as claude 2.1.328 answered one there.
    {"ClaudeControlSpawnedInterrupt", Path::ClaudeControl, Step::Spawned, Stop::Interrupt, kNothing,
     usage_of(0, 0, 0, 0.0, 0), interrupted("claude-code", false)},
    {"ClaudeControlStartingInterrupt", Path::ClaudeControl, Step::Starting, Stop::Interrupt,
     kNothing, usage_of(0, 0, 0, 0.0, 0), interrupted("claude-code", false)},
    // The run's own stop reaches claude first as its interrupt request, as an operator's does.
    {"ClaudeControlStartingSigint", Path::ClaudeControl, Step::Starting, Stop::Sigint, kNothing,
     usage_of(0, 0, 0, 0.0, 0), asked("claude")},
    {"ClaudeControlFirstWordsInterrupt", Path::ClaudeControl, Step::FirstWords, Stop::Interrupt,
     kClaudeCut, usage_of(1011, 13, 0, 0.004304, 0), interrupted("claude-code", true)},
    {"ClaudeControlFirstWordsSigterm", Path::ClaudeControl, Step::FirstWords, Stop::Sigterm,
     kClaudeCut, usage_of(1011, 13, 0, 0.004304, 0), asked("claude")},
    {"ClaudeControlToolEventsSigint", Path::ClaudeControl, Step::ToolEvents, Stop::Sigint,
     kClaudeFirstWords, usage_of(0, 0, 0, 0.0, 0), asked("claude")},
    {"ClaudeControlSecondStepInterrupt", Path::ClaudeControl, Step::SecondStep, Stop::Interrupt,
     kClaudeCut, usage_of(1023, 20, 0, 0.004492, 0), interrupted("claude-code", true)},
    {"ClaudeControlSecondStepSigterm", Path::ClaudeControl, Step::SecondStep, Stop::Sigterm,
     kClaudeCut, usage_of(1023, 20, 0, 0.004492, 0), asked("claude")},
    {"ClaudeControlAnsweredSigint", Path::ClaudeControl, Step::Answered, Stop::Sigint,
     kClaudeAnswer, usage_of(12, 7, 0, 0.000188, 0), ended("claude")},
    {"ClaudeControlFirstWordsBound", Path::ClaudeControl, Step::FirstWords, Stop::Bound, kClaudeCut,
     usage_of(1011, 13, 0, 0.004304, 0), asked("claude")},
    // codex's app server: an interrupted turn with text, and a turn answered whole.
    {"CodexAppServerStartingInterrupt", Path::CodexAppServer, Step::Starting, Stop::Interrupt,
     kNothing, kNothing, interrupted_starting("codex")},
    {"CodexAppServerStartingSigterm", Path::CodexAppServer, Step::Starting, Stop::Sigterm, kNothing,
     kNothing, ended("codex")},
    {"CodexAppServerSessionOpeningInterrupt", Path::CodexAppServer, Step::SessionOpening,
     Stop::Interrupt, kNothing, kNothing, interrupted_starting("codex")},
    {"CodexAppServerSessionOpeningSigint", Path::CodexAppServer, Step::SessionOpening, Stop::Sigint,
     kNothing, kNothing, ended("codex")},
    // The stop waits for the turn's id, which codex never gives here: the driver ends the tool
    // once the tool's grace is over.
    {"CodexAppServerPromptPostedInterrupt", Path::CodexAppServer, Step::PromptPosted,
     Stop::Interrupt, kNothing, kNothing, interrupted("codex", false)},
    {"CodexAppServerPromptPostedSigterm", Path::CodexAppServer, Step::PromptPosted, Stop::Sigterm,
     kNothing, kNothing, ended("codex")},
    {"CodexAppServerFirstWordsInterrupt", Path::CodexAppServer, Step::FirstWords, Stop::Interrupt,
     kFirstWords, kNothing, interrupted("codex", true)},
    {"CodexAppServerFirstWordsSigint", Path::CodexAppServer, Step::FirstWords, Stop::Sigint,
     kFirstWords, kNothing, ended("codex")},
    {"CodexAppServerAnsweredInterrupt", Path::CodexAppServer, Step::Answered, Stop::Interrupt,
     "Answer 1.", usage_of(100, 10, 0, std::nullopt, 0), interrupted("codex", true)},
    {"CodexAppServerAnsweredSigterm", Path::CodexAppServer, Step::Answered, Stop::Sigterm,
     "Answer 1.", usage_of(100, 10, 0, std::nullopt, 0), ended("codex")},
    {"CodexAppServerFirstWordsBound", Path::CodexAppServer, Step::FirstWords, Stop::Bound,
     kFirstWords, kNothing, killed("codex")},
    // copilot's ACP: a prompt cancelled with and without text, a tool's call, a whole answer.
    {"CopilotAcpStartingInterrupt", Path::CopilotAcp, Step::Starting, Stop::Interrupt, kNothing,
     kNothing, interrupted_starting("copilot")},
    {"CopilotAcpSessionOpeningSigterm", Path::CopilotAcp, Step::SessionOpening, Stop::Sigterm,
     kNothing, kNothing, ended("copilot")},
    {"CopilotAcpPromptPostedInterrupt", Path::CopilotAcp, Step::PromptPosted, Stop::Interrupt,
     kNothing, kNothing, interrupted("copilot", false)},
    {"CopilotAcpPromptPostedSigint", Path::CopilotAcp, Step::PromptPosted, Stop::Sigint, kNothing,
     kNothing, ended("copilot")},
    {"CopilotAcpFirstWordsInterrupt", Path::CopilotAcp, Step::FirstWords, Stop::Interrupt,
     kFirstWords, kNothing, interrupted("copilot", true)},
    {"CopilotAcpFirstWordsSigterm", Path::CopilotAcp, Step::FirstWords, Stop::Sigterm, kFirstWords,
     kNothing, ended("copilot")},
    {"CopilotAcpToolEventsSigint", Path::CopilotAcp, Step::ToolEvents, Stop::Sigint, kNothing,
     kNothing, ended("copilot")},
    // The answer copilot gave the cancelled prompt still counts what it spent.
    {"CopilotAcpAnsweredInterrupt", Path::CopilotAcp, Step::Answered, Stop::Interrupt, "hi",
     usage_of(12, 7, 0, std::nullopt, 0), interrupted("copilot", true)},
    {"CopilotAcpAnsweredSigterm", Path::CopilotAcp, Step::Answered, Stop::Sigterm, "hi", kNothing,
     ended("copilot")},
    {"CopilotAcpFirstWordsBound", Path::CopilotAcp, Step::FirstWords, Stop::Bound, kFirstWords,
     kNothing, killed("copilot")},
    // opencode's server: an interrupted answer's deltas, and the stand-in's own turn, whose tool
    // step and stopped step were billed 12/7 each.
    {"OpencodeServerComingUpInterrupt", Path::OpencodeServer, Step::ServerComingUp, Stop::Interrupt,
     kNothing, kNothing, kServerInterruptedStarting},
    {"OpencodeServerComingUpSigterm", Path::OpencodeServer, Step::ServerComingUp, Stop::Sigterm,
     kNothing, kNothing, kServerCancelledStarting},
    {"OpencodeServerSessionOpeningInterrupt", Path::OpencodeServer, Step::SessionOpening,
     Stop::Interrupt, kNothing, kNothing, kServerInterruptedStarting},
    {"OpencodeServerSessionOpeningSigint", Path::OpencodeServer, Step::SessionOpening, Stop::Sigint,
     kNothing, kNothing, kServerCancelledStarting},
    {"OpencodeServerPromptPostedInterrupt", Path::OpencodeServer, Step::PromptPosted,
     Stop::Interrupt, kNothing, kNothing, kServerInterrupted},
    {"OpencodeServerPromptPostedSigterm", Path::OpencodeServer, Step::PromptPosted, Stop::Sigterm,
     kNothing, kNothing, kServerCancelled},
    {"OpencodeServerFirstWordsInterrupt", Path::OpencodeServer, Step::FirstWords, Stop::Interrupt,
     kFirstWords, kNothing, kServerInterrupted},
    {"OpencodeServerFirstWordsSigint", Path::OpencodeServer, Step::FirstWords, Stop::Sigint,
     kFirstWords, kNothing, kServerCancelled},
    {"OpencodeServerAnsweredInterrupt", Path::OpencodeServer, Step::Answered, Stop::Interrupt,
     "echo: hold on", usage_of(24, 14, std::nullopt, 0.0), kServerInterrupted},
    {"OpencodeServerAnsweredSigterm", Path::OpencodeServer, Step::Answered, Stop::Sigterm,
     "echo: hold on", usage_of(24, 14, std::nullopt, 0.0), kServerCancelled},
    // crush's server: its events carry no words the driver reads.
    {"CrushServerComingUpInterrupt", Path::CrushServer, Step::ServerComingUp, Stop::Interrupt,
     kNothing, kNothing, kServerInterruptedStarting},
    {"CrushServerComingUpSigint", Path::CrushServer, Step::ServerComingUp, Stop::Sigint, kNothing,
     kNothing, kServerCancelledStarting},
    {"CrushServerPromptPostedInterrupt", Path::CrushServer, Step::PromptPosted, Stop::Interrupt,
     kNothing, kNothing, kServerInterrupted},
    {"CrushServerPromptPostedSigterm", Path::CrushServer, Step::PromptPosted, Stop::Sigterm,
     kNothing, kNothing, kServerCancelled},
};

INSTANTIATE_TEST_SUITE_P(Rows, StopAtEveryStep, ::testing::ValuesIn(kRows), row_name);

}  // namespace
}  // namespace bridlewick
