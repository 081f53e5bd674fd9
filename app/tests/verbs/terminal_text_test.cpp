// What a graph document or an agent wrote reaches the operator's terminal shown, never obeyed:
// `validate`, `history`, `run --output text` and the error line of the built program show
// control characters and the bidirectional overrides and isolates as \u{hex}, while the run's
// files keep the texts as they were written.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "app/testing/program_child.hpp"
#include "app/testing/test_files.hpp"
#include "app/tests/run/run_test_support.hpp"
#include "base/json/json.hpp"
#include "base/text/join.hpp"
#include "driver/testing/mock_harness_bin.hpp"

namespace tessaloom {
namespace {

struct ShownText {
  std::string written;
  std::string shown;
};

const std::vector<ShownText> kTexts = {
    {"\x1b[31mred", "\\u{1b}[31mred"},
    {"\x1b]0;owned\x07", "\\u{1b}]0;owned\\u{7}"},
    {"back\r", "back\\u{d}"},
    {"\xC2\x9B"
     "2J",
     "\\u{9b}2J"},
    {"\xE2\x80\xAE"
     "txt.exe",
     "\\u{202e}txt.exe"},
    {"\xE2\x80\xAA"
     "a\xE2\x81\xA6"
     "b\xE2\x81\xA9",
     "\\u{202a}a\\u{2066}b\\u{2069}"},
    {"caf\xC3\xA9 \xF0\x9F\x99\x82 \xE2\x80\x8F", "caf\xC3\xA9 \xF0\x9F\x99\x82 \xE2\x80\x8F"},
};

std::string joined(std::string ShownText::*field) {
  std::vector<std::string> parts;
  for (const auto& text : kTexts) parts.push_back(text.*field);
  return base::join(parts, " | ");
}

// No byte below a blank but line feed and tab, no DEL, no C1 and no bidirectional control.
void expect_nothing_obeyed(const std::string& out, const std::string& what) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto byte = static_cast<unsigned char>(out[i]);
    EXPECT_TRUE((byte >= 0x20 && byte != 0x7F) || byte == '\n' || byte == '\t')
        << what << ": byte " << int(byte);
    if (byte == 0xC2 && i + 1 < out.size()) {
      EXPECT_GT(static_cast<unsigned char>(out[i + 1]), 0x9F) << what;
    }
    if (byte == 0xE2 && i + 2 < out.size()) {
      const auto second = static_cast<unsigned char>(out[i + 1]);
      const auto third = static_cast<unsigned char>(out[i + 2]);
      EXPECT_FALSE(second == 0x80 && third >= 0xAA && third <= 0xAE) << what;
      EXPECT_FALSE(second == 0x81 && third >= 0xA6 && third <= 0xA9) << what;
    }
  }
}

// The text as a YAML double-quoted scalar: a control character, C1 included, which YAML may not
// hold as it stands, is written as an escape; every other character as it is.
std::string yaml_quoted(const std::string& text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[++i]));
    } else if (byte < 0x20 || byte == 0x7F) {
      out += fmt::format("\\x{:02x}", byte);
    } else if (byte == '"' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out + "\"";
}

// One turn as the agent CLI streams it, its message the given text.
base::Json message_turn(const std::string& text) {
  const base::Json message = {
      {"type", "assistant"},
      {"session_id", "s-1"},
      {"message",
       {{"role", "assistant"},
        {"content", base::Json::array({{{"type", "text"}, {"text", text}}})}}}};
  const base::Json lines = {
      R"({"type":"system","subtype":"init","session_id":"s-1"})",
      message.dump(),
      R"({"type":"result","subtype":"success","is_error":false,"result":"done","session_id":"s-1",)"
      R"("usage":{"input_tokens":1,"output_tokens":1}})",
  };
  return base::Json{{"read_stdin_lines", 1}, {"stdout", lines}};
}

TEST(TerminalText, DocumentAndAgentTextsAreShownNotObeyed) {
  testing::TempDir dir;
  const auto root = dir.path();
  const std::string written = joined(&ShownText::written);
  const std::string shown = joined(&ShownText::shown);
  bridlewick::testing::MockHarnessBin bin;
  bin.install("claude");
  bin.set_script(base::Json{{"turns", base::Json::array({message_turn(written)})}});
  testing::write_file(root / "h.toml", "harnesses = [\"claude-code\"]\n");
  testing::write_file(root / "graph.yaml", "version: 8\nname: " + yaml_quoted(written) +
                                               "\nmembers:\n  a:\n    kind: bridlewick\n"
                                               "    bridlewick_config: h.toml\n");
  testing::EnvPairs env = bin.child_env();
  env.emplace_back("HOME", root.string());
  env.emplace_back("XDG_STATE_HOME", (root / "state").string());
  env.emplace_back("XDG_CONFIG_HOME", (root / "config").string());
  const auto runs = root / "runs";

  const auto validated = testing::run_tessaloom_to_end({"validate", "graph.yaml"}, runs, root, env);
  ASSERT_EQ(validated.code, 0) << validated.err;
  EXPECT_EQ(validated.out, shown + ": 1 member(s) OK\n");

  const auto ran = testing::run_tessaloom_to_end(
      {"run", "graph.yaml", "--task", "say it", "--output", "text"}, runs, root, env);
  ASSERT_EQ(ran.code, 0) << ran.err << ran.out;
  expect_nothing_obeyed(ran.out, "run --output text");
  std::vector<std::string> seen;
  std::istringstream lines(ran.out);
  for (std::string line; std::getline(lines, line);) {
    const std::string rest = line.substr(line.find(' ') + 1);
    if (rest.starts_with("graph graph-started ") || rest.starts_with("a turn-activity ")) {
      seen.push_back(rest);
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"graph graph-started " + shown,
                                            "a turn-activity message " + shown}))
      << ran.out;

  const auto history = testing::run_tessaloom_to_end({"history"}, runs, root, env);
  ASSERT_EQ(history.code, 0) << history.err;
  expect_nothing_obeyed(history.out, "history");
  EXPECT_TRUE(history.out.ends_with("\t0\t" + shown + "\n")) << history.out;

  // The run's files keep the texts as they were written.
  std::filesystem::path run_dir;
  for (const auto& entry : std::filesystem::directory_iterator(runs)) run_dir = entry.path();
  const auto record = base::Json::parse(testing::read_file(run_dir / "record.json"));
  EXPECT_EQ(record["name"], written);
  const auto events = testing::read_json_lines(testing::read_file(run_dir / "events.jsonl"));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front()["payload"]["name"], written);

  // An error that quotes the document's text shows it too.
  testing::write_file(
      root / "graph.yaml",
      "version: 8\nname: quoted\nevents:\n  filter:\n    include:\n"
      "      - member: " +
          yaml_quoted(written) +
          "\nmembers:\n  a:\n    kind: bridlewick\n    bridlewick_config: h.toml\n");
  const auto refused = testing::run_tessaloom_to_end({"validate", "graph.yaml"}, runs, root, env);
  EXPECT_EQ(refused.code, 2);
  expect_nothing_obeyed(refused.err, "the error line");
  EXPECT_NE(refused.err.find("\\u{202e}txt.exe"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("\\u{2066}b\\u{2069}"), std::string::npos) << refused.err;
  EXPECT_TRUE(refused.err.starts_with("tessaloom: invalid config: `events.filter`: include[0] "))
      << refused.err;
}

}  // namespace
}  // namespace tessaloom
