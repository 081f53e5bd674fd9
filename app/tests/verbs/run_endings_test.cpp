// How a run of the built program ends and says so, with harness members answered by stand-ins
// for the agent CLI: its event lines in the order of their numbers, a member's death in its
// turn's cause, a paid answer whose report the disk refuses, and a libcrypto it cannot use.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/testing/program_child.hpp"
#include "app/tests/run/run_test_support.hpp"
#include "base/json/json.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/testdata.hpp"

namespace tessaloom {
namespace {

namespace fs = std::filesystem;

// The stand-in for the agent CLI's stream of one turn: `tools` tool calls with their results,
// then the answer `result` (written as JSON text).
std::string claude_turn(int tools, const std::string& result) {
  std::string out = "{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"s-1\"}\n";
  for (int i = 0; i < tools; ++i) {
    out += fmt::format(
        "{{\"type\":\"assistant\",\"session_id\":\"s-1\",\"message\":{{\"role\":\"assistant\","
        "\"content\":[{{\"type\":\"tool_use\",\"id\":\"t{0}\",\"name\":\"Bash\",\"input\":"
        "{{\"command\":\"ls {0}\"}}}}]}}}}\n"
        "{{\"type\":\"user\",\"session_id\":\"s-1\",\"message\":{{\"role\":\"user\",\"content\":"
        "[{{\"type\":\"tool_result\",\"tool_use_id\":\"t{0}\",\"content\":\"f{0}\"}}]}}}}\n",
        i);
  }
  out += base::Json{{"type", "result"},    {"subtype", "success"},
                    {"is_error", false},   {"result", result},
                    {"session_id", "s-1"}, {"usage", {{"input_tokens", 12}, {"output_tokens", 7}}}}
             .dump() +
         "\n";
  return out;
}

class RunEndingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::testing::write_file_text(dir_.path() / "h.toml", "harnesses = [\"claude-code\"]\n");
    fs::create_directories(runs());
  }

  fs::path runs() const { return dir_.path() / "runs"; }

  // The stand-in `claude`: a shell script.
  void stand_in(const std::string& script) const {
    const auto path = dir_.path() / "bin" / "claude";
    base::testing::write_file_text(path, "#!/bin/sh\n" + script);
    ::chmod(path.c_str(), 0755);
  }

  // A stand-in that prints the file `name` (written with `text`) and exits with `code`.
  void stand_in_printing(const std::string& name, const std::string& text, int code = 0) const {
    base::testing::write_file_text(dir_.path() / name, text);
    stand_in(fmt::format("cat '{}'\nexit {}\n", (dir_.path() / name).string(), code));
  }

  // A graph of harness members named `names`, all in the first wave.
  void graph(const std::vector<std::string>& names) const {
    std::string text = "version: 8\nname: endings\nmembers:\n";
    for (const auto& name : names) {
      text += fmt::format("  {}:\n    kind: bridlewick\n    bridlewick_config: h.toml\n", name);
    }
    base::testing::write_file_text(dir_.path() / "graph.yaml", text);
  }

  base::ChildSpec spec(const std::vector<std::string>& args,
                       const testing::EnvPairs& extra = {}) const {
    const char* inherited = std::getenv("PATH");
    testing::EnvPairs env = {
        {"PATH", (dir_.path() / "bin").string() + ":" + (inherited ? inherited : "/usr/bin:/bin")},
        {"HOME", dir_.path().string()},
        {"XDG_STATE_HOME", (dir_.path() / "state").string()},
        {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
        {"TESSALOOM_BRIDLEWICK_BIN", TESSALOOM_BINARY_DIR "/driver/bridlewick"}};
    env.insert(env.end(), extra.begin(), extra.end());
    base::ChildSpec spec = testing::tessaloom_spec(args, runs(), dir_.path(), env);
    spec.env_remove = {"BRIDLEWICK_HARNESSES", "BRIDLEWICK_HISTORY", "BRIDLEWICK_CONFIG"};
    return spec;
  }

  testing::ProgramRun run_to_end(base::ChildSpec spec) const {
    auto ran = base::run_captured(std::move(spec), std::nullopt, std::chrono::minutes(2));
    if (!ran) return {-1, "", ran.error().text};
    testing::ProgramRun result{-1, std::move(ran->stdout_bytes), std::move(ran->stderr_bytes)};
    if (ran->status.code) result.code = *ran->status.code;
    if (ran->status.signal) result.code = 128 + *ran->status.signal;
    return result;
  }

  testing::ProgramRun run_graph() const {
    return run_to_end(spec({"run", "graph.yaml", "--task", "the task"}));
  }

  fs::path run_dir() const {
    for (const auto& entry : fs::directory_iterator(runs())) return entry.path();
    ADD_FAILURE() << "no run directory";
    return runs() / "missing";
  }

  // The one event of `kind` of member `member` in `events`.
  static base::Json event_of(const std::vector<base::Json>& events, const std::string& kind,
                             const std::string& member) {
    for (const auto& event : events) {
      if (event["kind"] == kind && event["labels"].value("member", "") == member) return event;
    }
    ADD_FAILURE() << "no " << kind << " of " << member;
    return base::Json::object();
  }

  base::testing::TempDir dir_;
};

// Many members streaming tool calls at once: every line stands in the order of its number, from 1
// without a gap, and its time never falls, in events.jsonl and on standard output alike.
TEST_F(RunEndingsTest, ABurstOfEventsStandsInTheOrderOfItsNumbers) {
  stand_in_printing("turn.jsonl", claude_turn(12, "Listed."));
  std::vector<std::string> names;
  for (int i = 0; i < 16; ++i) names.push_back(fmt::format("m{:02}", i));
  graph(names);
  const auto run = run_graph();
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, base::testing::read_file_text(run_dir() / "events.jsonl"));
  const auto lines = testing::read_json_lines(run.out);
  ASSERT_GT(lines.size(), 16u * 12u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i]["seq"], i + 1) << "line " << i + 1;
    if (i > 0) {
      ASSERT_GE(lines[i]["ts"].get<std::string>(), lines[i - 1]["ts"].get<std::string>())
          << "line " << i + 1;
    }
  }
}

// A member whose turn failed dies in its turn's cause, the same word its lost turn gives: a turn
// past its deadline, a 401 and a 429 as the tool printed them.
TEST_F(RunEndingsTest, AMembersDeathNamesItsTurnsCause) {
  fs::path samples;
  TESSALOOM_TESTDATA(samples, base::testing::TestdataSuite::harness_output);
  const auto recorded = [&](const char* file) {
    return base::testing::read_file_text(samples / "claude-code" / "local" / file);
  };
  struct Case {
    const char* name;
    std::function<void()> setup;
    const char* cause;
  };
  const Case cases[] = {
      {"a turn past its deadline",
       [&] {
         base::testing::write_file_text(dir_.path() / "h.toml",
                                        "harnesses = [\"claude-code\"]\ntimeout = 1\n");
         stand_in("exec sleep 60\n");
       },
       "timeout"},
      {"a 401", [&] { stand_in_printing("401.jsonl", recorded("stream-json-http-401.jsonl"), 1); },
       "auth"},
      {"a 429", [&] { stand_in_printing("429.jsonl", recorded("stream-json-http-429.jsonl"), 1); },
       "rate_limit"},
  };
  graph({"a"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(runs());
    fs::create_directories(runs());
    base::testing::write_file_text(dir_.path() / "h.toml", "harnesses = [\"claude-code\"]\n");
    c.setup();
    const auto run = run_graph();
    EXPECT_EQ(run.code, 1) << run.err;
    const auto events = testing::read_json_lines(run.out);
    const auto died = event_of(events, "member-died", "a");
    EXPECT_EQ(died["payload"]["rule"], "provider-failure") << died;
    EXPECT_EQ(died["payload"]["cause"], c.cause) << died;
    const auto completed = event_of(events, "turn-completed", "a");
    EXPECT_EQ(completed["payload"]["lost"]["cause"], c.cause) << completed;
    EXPECT_EQ(completed["payload"]["lost"]["harness"], "claude-code") << completed;
  }
}

// A member's 400 kB answer whose report.json the disk will not take (the run's file size limit,
// which the program meets with SIGXFSZ ignored): the answer reaches the run's events whole, in
// bounded pieces joined in order, and standard error says where, beside the lost report. The
// limit cuts events.jsonl short too, and standard output still gets every event.
TEST_F(RunEndingsTest, AnAnswerWhoseReportIsRefusedReachesTheEventsWhole) {
  std::string answer;
  for (int i = 0; answer.size() < 400 * 1024; ++i) {
    answer += fmt::format("line {:05}: the notes are tidied, é and ✓ kept as they are\n", i);
  }
  stand_in_printing("turn.jsonl", claude_turn(1, answer));
  graph({"a"});
  base::ChildSpec limited = spec({"run", "graph.yaml", "--task", "the task"});
  limited.pre_exec.push_back([] {
    // As a shell starts it: SIGXFSZ at its default.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    if (::sigaction(SIGXFSZ, &fallback, nullptr) != 0) return errno;
    const rlimit limit{100 * 1024, 100 * 1024};
    return ::setrlimit(RLIMIT_FSIZE, &limit) == 0 ? 0 : errno;
  });
  const auto run = run_to_end(std::move(limited));
  EXPECT_EQ(run.code, 1) << run.err;

  const auto events = testing::read_json_lines(run.out);
  std::string joined;
  std::size_t parts = 0;
  for (const auto& event : events) {
    if (event["kind"] != "turn-message" || event["labels"]["member"] != "a") continue;
    ++parts;
    EXPECT_EQ(event["payload"]["part"], parts);
    EXPECT_EQ(event["payload"]["role"], "assistant");
    EXPECT_FALSE(event["payload"].contains("truncated"));
    joined += event["payload"]["text"].get<std::string>();
  }
  EXPECT_EQ(joined.size(), answer.size());
  EXPECT_TRUE(joined == answer) << "the joined parts differ from the answer";
  ASSERT_GT(parts, 100u);
  EXPECT_EQ(event_of(events, "turn-message", "a")["payload"]["parts"], parts);
  EXPECT_TRUE(event_of(events, "member-settled", "a")["payload"]["report_path"].is_null());
  EXPECT_EQ(events.back()["kind"], "graph-settled");

  const auto report = run_dir() / "members" / "a" / "report.json";
  EXPECT_FALSE(fs::exists(report));
  EXPECT_NE(run.err.find(fmt::format(
                "tessaloom: cannot write {}: File too large (os error 27); the member's report is "
                "lost, so the run fails; its answer ({} bytes) is whole in the run's events "
                "instead: {} turn-message event(s) of member a, turn 1, to be joined in the order "
                "of their `part`\n",
                report.string(), answer.size(), parts)),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("tessaloom: cannot append to " + (run_dir() / "events.jsonl").string()),
            std::string::npos)
      << run.err;
}

// A libcrypto.so.3 the program cannot use (one that lacks the entry points, built beside the
// tests, or a file that is no library) is found first on LD_LIBRARY_PATH: each verb that takes
// digests refuses at once, exit 1, in the loader's words, before anything of a run exists or any
// turn starts. Never an abort.
TEST_F(RunEndingsTest, ALibcryptoThatCannotBeUsedEndsTheVerbBeforeAnythingStarts) {
  const fs::path stub_dir = TESSALOOM_BINARY_DIR "/stub-libcrypto";
  ASSERT_TRUE(fs::exists(stub_dir / "libcrypto.so.3"));
  const fs::path broken_dir = dir_.path() / "broken-libcrypto";
  base::testing::write_file_text(broken_dir / "libcrypto.so.3", "not a library\n");
  struct Case {
    const char* name;
    fs::path dir;
    std::string why;
  };
  const Case cases[] = {
      {"a library that lacks the entry points", stub_dir,
       (stub_dir / "libcrypto.so.3").string() +
           " lacks the entry point EVP_Digest, so it is not OpenSSL 3's libcrypto"},
      {"a file that is no library", broken_dir,
       (broken_dir / "libcrypto.so.3").string() + ": file too short"},
  };
  stand_in("touch '" + (dir_.path() / "turn-started").string() + "'\n");
  graph({"a"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::EnvPairs library = {{"LD_LIBRARY_PATH", c.dir.string()}};
    for (const std::string verb : {"run", "validate"}) {
      std::vector<std::string> args = {verb, "graph.yaml"};
      if (verb == "run") args.insert(args.end(), {"--task", "the task"});
      const auto ran = run_to_end(spec(args, library));
      EXPECT_EQ(ran.code, 1) << verb << ": " << ran.err;
      EXPECT_EQ(ran.err,
                fmt::format("tessaloom: cannot load libcrypto.so.3: {}; `tessaloom {}` takes "
                            "SHA-256 digests through it, so nothing was started\n",
                            c.why, verb));
      EXPECT_EQ(ran.out, "");
    }
    EXPECT_TRUE(fs::is_empty(runs()));

    base::ChildSpec driver = spec({}, library);
    driver.program = TESSALOOM_BINARY_DIR "/driver/bridlewick";
    driver.args = {"run", "--no-config", "--harness", "claude-code", "--prompt", "p"};
    const auto ran = run_to_end(std::move(driver));
    EXPECT_EQ(ran.code, 1) << ran.err;
    EXPECT_EQ(ran.err,
              fmt::format("bridlewick: error: cannot load libcrypto.so.3: {}; `bridlewick run` "
                          "takes SHA-256 digests through it, so no turn was started\n",
                          c.why));
    EXPECT_FALSE(fs::exists(dir_.path() / "turn-started"));
  }
}

}  // namespace
}  // namespace tessaloom
