#pragma once

// A judge member run by the built program: a graph of one `vantorel` member whose worker turns
// go through the built `bridlewick` to the driver's stand-in harness (installed as `claude`), and
// whose supervisor and judges are stand-in command scripts answering from files. Runs start in
// the foreground (to their end) or in the background, and their events are read back from the
// run's events.jsonl.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/testing/program_child.hpp"
#include "app/testing/test_files.hpp"
#include "base/json/json.hpp"
#include "base/testing/eventually.hpp"
#include "driver/testing/mock_harness_bin.hpp"

namespace tessaloom::testing {

// Answers one command-provider request from the files beside it: `answers/<op>.<n>` for the
// n-th request of that op, else `answers/<op>`; a request without an answer file fails with
// exit status 3. Every request is appended to requests.log, one line each, and the member's
// control.json as it stood at the request is kept as control.seen. Each request marks
// `at/<op>.<n>`, and when `hold/<op>.<n>` exists it waits for `go/<op>.<n>` before it answers,
// so that a test can act while the request is open.
inline constexpr const char* kAnsweringJudge = R"sh(#!/bin/sh
req=$(cat)
dir=$(dirname "$0")
[ -n "$TESSALOOM_SCRATCH_DIR" ] && cp "$TESSALOOM_SCRATCH_DIR/control.json" "$dir/control.seen" 2>/dev/null
op=$(printf '%s' "$req" | sed -n 's/^{"op":"\([a-z]*\)".*/\1/p')
printf '%s\n' "$req" >> "$dir/requests.log"
echo "$op" >> "$dir/ops.log"
n=$(grep -c "^$op\$" "$dir/ops.log")
mkdir -p "$dir/at" && : > "$dir/at/$op.$n"
if [ -e "$dir/hold/$op.$n" ]; then
  i=0
  while [ ! -e "$dir/go/$op.$n" ] && [ $i -lt 2400 ]; do sleep 0.05; i=$((i+1)); done
fi
for f in "$dir/answers/$op.$n" "$dir/answers/$op"; do
  if [ -f "$f" ]; then cat "$f"; exit 0; fi
done
echo "no answer for $op $n" >&2
exit 3
)sh";

// Supervisor answers.
inline const std::string kContinue =
    R"({"completion":false,"message":"Now tidy the second file.","reason":"one file left"})";
inline const std::string kComplete = R"({"completion":true,"reason":"both files are tidy"})";
// Verdicts.
inline const std::string kPass = R"({"value":true,"reason":"met"})";
inline const std::string kFail = R"({"value":false,"reason":"still two files"})";

// A worker turn as the agent CLI streams it: a listing through a tool, then `text`, with usage.
inline base::Json worker_turn(const std::string& text) {
  const std::string session = "s-" + std::to_string(text.size());
  base::Json lines = base::Json::array();
  lines.push_back(base::Json{
      {"type", "system"}, {"subtype", "init"}, {"session_id", session}, {"model", "stand-in"}}
                      .dump());
  lines.push_back(base::Json{{"type", "assistant"},
                             {"session_id", session},
                             {"message",
                              {{"role", "assistant"},
                               {"content", base::Json::array({{{"type", "tool_use"},
                                                               {"id", "toolu_1"},
                                                               {"name", "Bash"},
                                                               {"input", {{"command", "ls"}}}}})}}}}
                      .dump());
  lines.push_back(base::Json{{"type", "user"},
                             {"session_id", session},
                             {"message",
                              {{"role", "user"},
                               {"content", base::Json::array({{{"type", "tool_result"},
                                                               {"tool_use_id", "toolu_1"},
                                                               {"content", "notes.md"}}})}}}}
                      .dump());
  lines.push_back(base::Json{{"type", "result"},
                             {"subtype", "success"},
                             {"is_error", false},
                             {"result", text},
                             {"session_id", session},
                             {"usage", {{"input_tokens", 100}, {"output_tokens", 20}}}}
                      .dump());
  return base::Json{{"read_stdin_lines", 1}, {"stdout", std::move(lines)}};
}

// One event of the run's events.jsonl.
struct RunEvent {
  std::string kind;
  std::string member;
  base::Json payload;
  base::Json artifacts;
};

class JudgeMemberRun : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_.install("claude");
    write_file(root() / "worker.toml", "harnesses = [\"claude-code\"]\n");
    write_file(root() / "base.yaml",
               "user: {done_when: the notes are tidy}\nevals: [{criterion: it is short}]\n");
    set_worker_turns(base::Json::array({worker_turn("Tidied the first file."),
                                        worker_turn("Tidied the second file, as asked."),
                                        worker_turn("Tidied the rest of the notes.")}));
    std::filesystem::create_directories(runs());
  }

  std::filesystem::path root() const { return dir_.path(); }
  std::filesystem::path runs() const { return root() / "runs"; }

  // The stand-in harness plays these turns, one per worker turn (the last repeats).
  void set_worker_turns(const base::Json& turns) { bin_.set_script(base::Json{{"turns", turns}}); }
  // Installs a stand-in harness under one more executable name.
  void install_harness(std::string_view name) { bin_.install(name); }

  // A stand-in judge in its own directory `name`, answering op by op from `answers` (file name
  // under answers/ to its text); gives the graph's argv for it.
  std::string judge(const std::string& name, const std::map<std::string, std::string>& answers) {
    const auto dir = root() / name;
    write_file(dir / "answer.sh", kAnsweringJudge);
    for (const auto& [file, text] : answers) write_file(dir / "answers" / file, text);
    return "[sh, '" + (dir / "answer.sh").string() + "']";
  }
  // The requests one judge received, in order (each the parsed JSON of one line).
  std::vector<base::Json> requests_of(const std::string& name, const std::string& op) const {
    std::vector<base::Json> found;
    for (auto& request : parse_lines(read_file(root() / name / "requests.log"))) {
      if (request.value("op", "") == op) found.push_back(std::move(request));
    }
    return found;
  }

  // Writes graph.yaml: one judge member `pair` with these judges (`{command: ..., label: ...}`
  // entries) and any further member keys.
  void write_graph(const std::vector<std::string>& judges, const std::string& extra = "",
                   unsigned max_turns = 3) {
    std::string list;
    for (const auto& entry : judges) list += (list.empty() ? "" : ", ") + entry;
    write_file(root() / "graph.yaml",
               "version: 10\nname: jm\nmembers:\n  pair:\n    kind: vantorel\n"
               "    base_config: base.yaml\n    agent: {bridlewick_config: worker.toml}\n"
               "    judge: [" +
                   list + "]\n    mode: auto\n    max_turns: " + std::to_string(max_turns) +
                   "\n    task: Tidy the notes.\n" + extra);
  }

  // The environment of every program the test starts.
  EnvPairs env() const {
    EnvPairs pairs = bin_.child_env();
    pairs.emplace_back("HOME", root().string());
    pairs.emplace_back("XDG_STATE_HOME", (root() / "state").string());
    pairs.emplace_back("XDG_CONFIG_HOME", (root() / "config").string());
    pairs.emplace_back("TESSALOOM_BRIDLEWICK_BIN",
                       bridlewick::testing::bridlewick_executable().string());
    pairs.insert(pairs.end(), extra_env_.begin(), extra_env_.end());
    return pairs;
  }
  void add_env(std::string name, std::string value) {
    extra_env_.emplace_back(std::move(name), std::move(value));
  }
  // The same, in place of any value the name had.
  void set_env(const std::string& name, std::string value) {
    std::erase_if(extra_env_, [&](const auto& pair) { return pair.first == name; });
    add_env(name, std::move(value));
  }

  // `tessaloom run graph.yaml` to its end.
  ProgramRun run_to_end() {
    return run_tessaloom_to_end({"run", "graph.yaml", "--task", "the run's task"}, runs(), root(),
                                env());
  }
  // `tessaloom run graph.yaml` in the background, its output discarded.
  base::ChildProcess start_run() {
    base::ChildSpec spec =
        tessaloom_spec({"run", "graph.yaml", "--task", "the run's task"}, runs(), root(), env());
    spec.stdout_mode = base::ChildStdio::null;
    spec.stderr_mode = base::ChildStdio::inherit;
    auto child = base::ChildProcess::spawn(spec);
    // Caught by the test framework and reported as the test's failure.
    if (!child) throw std::runtime_error("cannot start tessaloom: " + child.error().text);
    return std::move(*child);
  }
  // Another verb of the program against the run store, to its end; its exit code.
  ProgramRun verb(const std::vector<std::string>& args) {
    return run_tessaloom_to_end(args, runs(), root(), env());
  }

  // The run's directory (the one run of the test), waiting up to a minute for it.
  std::filesystem::path run_dir() const {
    std::filesystem::path found;
    wait_until([&] {
      std::error_code ignored;
      for (const auto& entry : std::filesystem::directory_iterator(runs(), ignored)) {
        if (entry.is_directory()) found = entry.path();
      }
      return !found.empty();
    });
    if (!found.empty()) return found;
    ADD_FAILURE() << "no run directory";
    return runs() / "missing";
  }
  std::string run_id() const { return run_dir().filename().string(); }
  std::filesystem::path member_dir() const { return run_dir() / "members" / "pair"; }

  // The run's events so far (a line still being written is left out).
  std::vector<RunEvent> events() const {
    std::vector<RunEvent> out;
    for (auto& line : parse_lines(read_file(run_dir() / "events.jsonl"))) {
      RunEvent event;
      event.kind = line.value("kind", "");
      if (line.contains("labels")) event.member = line["labels"].value("member", "");
      event.payload = std::move(line["payload"]);
      event.artifacts = std::move(line["artifacts"]);
      out.push_back(std::move(event));
    }
    return out;
  }
  // Every event's kind, member and payload, for a failure's message.
  std::vector<std::string> events_text() const {
    std::vector<std::string> out;
    for (const auto& event : events()) {
      out.push_back(event.kind + " " + event.member + " " + event.payload.dump().substr(0, 200));
    }
    return out;
  }
  // The member's events of these kinds (all of its events when none is named).
  std::vector<RunEvent> member_events(const std::vector<std::string>& kinds = {}) const {
    std::vector<RunEvent> out;
    for (auto& event : events()) {
      if (event.member != "pair") continue;
      if (!kinds.empty() && std::find(kinds.begin(), kinds.end(), event.kind) == kinds.end()) {
        continue;
      }
      out.push_back(std::move(event));
    }
    return out;
  }
  std::vector<std::string> member_kinds(const std::vector<std::string>& kinds = {}) const {
    std::vector<std::string> out;
    for (const auto& event : member_events(kinds)) out.push_back(event.kind);
    return out;
  }
  // How many of the member's events satisfy `match`.
  std::size_t count_member_events(const std::function<bool(const RunEvent&)>& match) const {
    std::size_t n = 0;
    for (const auto& event : member_events()) n += match(event) ? 1 : 0;
    return n;
  }

  // Waits up to `limit` for `ready`; whether it came. The bound only ends a wait for what never
  // comes, so it is wide enough for sanitizer builds on a loaded machine.
  static bool wait_until(const std::function<bool()>& ready,
                         std::chrono::milliseconds limit = base::testing::kHangBound) {
    return base::testing::eventually(ready, limit);
  }
  // Waits for the member's n-th event of `kind` whose payload satisfies `match`.
  bool wait_for_event(const std::string& kind, std::size_t n = 1,
                      const std::function<bool(const base::Json&)>& match = {}) const {
    return wait_until([&] {
      return count_member_events([&](const RunEvent& e) {
               return e.kind == kind && (!match || match(e.payload));
             }) >= n;
    });
  }

  // Ends a background run by cancelling it whole and waits for the program.
  void cancel_run(base::ChildProcess& child) {
    verb({"cancel", run_id()});
    auto status = child.wait_for(std::chrono::seconds(30));
    EXPECT_TRUE(status.has_value() && status->has_value()) << "the run did not end";
  }

  static std::vector<base::Json> parse_lines(const std::string& text) {
    std::vector<base::Json> lines;
    std::size_t start = 0;
    while (start < text.size()) {
      const auto end = text.find('\n', start);
      if (end == std::string::npos) break;
      auto parsed = base::Json::parse(text.substr(start, end - start), nullptr, false);
      if (!parsed.is_discarded()) lines.push_back(std::move(parsed));
      start = end + 1;
    }
    return lines;
  }

  TempDir dir_;
  bridlewick::testing::MockHarnessBin bin_;
  EnvPairs extra_env_;
};

// Whether `wanted` appears in `seen` in this order (other entries may stand between).
inline bool in_order(const std::vector<std::string>& seen, const std::vector<std::string>& wanted) {
  std::size_t next = 0;
  for (const auto& kind : seen) {
    if (next < wanted.size() && kind == wanted[next]) ++next;
  }
  return next == wanted.size();
}

// The keys of a JSON object, in order.
inline std::vector<std::string> keys_of(const base::Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

}  // namespace tessaloom::testing
