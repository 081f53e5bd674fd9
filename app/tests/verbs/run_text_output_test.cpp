// `run --output text` of the built program over a harness turn whose agent hands it terminal
// control sequences: what the agent read (a file, a page, a tool's output) reaches the operator's
// terminal shown, never obeyed, while the run's file keeps the events as they were.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "app/testing/program_child.hpp"
#include "app/testing/test_files.hpp"
#include "app/tests/run/run_test_support.hpp"
#include "base/json/json.hpp"
#include "driver/testing/mock_harness_bin.hpp"

namespace tessaloom {
namespace {

// Set the window title, clear the screen, write the clipboard; then a C1 CSI and a carriage
// return.
const std::string kTitle = "\x1b]0;owned\x07";
const std::string kClear = "\x1b[2J";
const std::string kClipboard = "\x1b]52;c;aGk=\x07";
const std::string kC1 =
    "\xC2\x9B"
    "31m\r";

// One message line of the agent CLI's stream, from `role` ("assistant" or "user"), holding one
// content block.
std::string message_line(const std::string& role, const base::Json& block) {
  return base::Json{{"type", role},
                    {"session_id", "s-1"},
                    {"message", {{"role", role}, {"content", base::Json::array({block})}}}}
      .dump();
}

// One turn as the agent CLI streams it: a tool call, its result and a message, every text of them
// carrying the sequences.
base::Json hostile_turn() {
  const base::Json call = {{"type", "tool_use"},
                           {"id", "toolu_1"},
                           {"name", "Bash" + kTitle},
                           {"input", {{"command", "cat " + kClear}}}};
  const base::Json result = {
      {"type", "tool_result"}, {"tool_use_id", "toolu_1"}, {"content", kClipboard + kC1}};
  const base::Json text = {{"type", "text"}, {"text", "done " + kTitle}};
  const base::Json lines = {
      R"({"type":"system","subtype":"init","session_id":"s-1"})",
      message_line("assistant", call),
      message_line("user", result),
      message_line("assistant", text),
      R"({"type":"result","subtype":"success","is_error":false,"result":"done","session_id":"s-1",)"
      R"("usage":{"input_tokens":1,"output_tokens":1}})",
  };
  return base::Json{{"read_stdin_lines", 1}, {"stdout", lines}};
}

TEST(RunTextOutput, AgentControlSequencesAreShownNotObeyed) {
  testing::TempDir dir;
  bridlewick::testing::MockHarnessBin bin;
  bin.install("claude");
  bin.set_script(base::Json{{"turns", base::Json::array({hostile_turn()})}});
  testing::write_file(dir.path() / "h.toml", "harnesses = [\"claude-code\"]\n");
  testing::write_file(dir.path() / "graph.yaml",
                      "version: 8\nname: hostile\nmembers:\n  a:\n    kind: bridlewick\n"
                      "    bridlewick_config: h.toml\n");
  testing::EnvPairs env = bin.child_env();
  env.emplace_back("HOME", dir.path().string());
  env.emplace_back("XDG_STATE_HOME", (dir.path() / "state").string());
  env.emplace_back("XDG_CONFIG_HOME", (dir.path() / "config").string());

  const auto run =
      testing::run_tessaloom_to_end({"run", "graph.yaml", "--task", "read it", "--output", "text"},
                                    dir.path() / "runs", dir.path(), env);
  ASSERT_EQ(run.code, 0) << run.err << run.out;

  // Nothing but line feeds below a blank, no DEL and no C1 reaches standard output.
  for (std::size_t i = 0; i < run.out.size(); ++i) {
    const auto byte = static_cast<unsigned char>(run.out[i]);
    EXPECT_TRUE((byte >= 0x20 && byte != 0x7F) || byte == '\n')
        << "byte " << int(byte) << " at " << i << "\n"
        << run.out;
    if (byte == 0xC2 && i + 1 < run.out.size()) {
      EXPECT_GT(static_cast<unsigned char>(run.out[i + 1]), 0x9F) << run.out;
    }
  }
  // The turn's lines, each without its timestamp.
  std::vector<std::string> activity;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    const std::string rest = line.substr(line.find(' ') + 1);
    if (rest.starts_with("a turn-activity ")) activity.push_back(rest);
  }
  EXPECT_EQ(activity, (std::vector<std::string>{
                          R"(a turn-activity Bash\u{1b}]0;owned\u{7} cat \u{1b}[2J)",
                          R"(a turn-activity Bash\u{1b}]0;owned\u{7} )"
                          R"(\u{1b}]52;c;aGk=\u{7}\u{9b}31m\u{d})",
                          R"(a turn-activity message done \u{1b}]0;owned\u{7})",
                      }))
      << run.out;

  // The run's file keeps the texts as the agent wrote them.
  std::filesystem::path run_dir;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "runs")) {
    run_dir = entry.path();
  }
  std::vector<std::string> kept;
  for (const auto& event : testing::read_json_lines(testing::read_file(run_dir / "events.jsonl"))) {
    if (event["kind"] != "turn-activity") continue;
    const auto& payload = event["payload"];
    const auto text = [&](const char* key) {
      return payload.contains(key) && payload[key].is_string() ? payload[key].get<std::string>()
                                                               : std::string();
    };
    kept.push_back(text("name") + "|" + text("detail") + "|" + text("output"));
  }
  EXPECT_EQ(kept, (std::vector<std::string>{"Bash" + kTitle + "|cat " + kClear + "|",
                                            "Bash" + kTitle + "||" + kClipboard + kC1,
                                            "||done " + kTitle}));
}

}  // namespace
}  // namespace tessaloom
