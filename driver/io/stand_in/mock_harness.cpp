// The stand-in harness: records how it was started and replays a scripted turn, so every
// layer's tests can run harness turns without the real agent CLIs.
#include "driver/io/stand_in/mock_harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/atomic_write.hpp"
#include "base/fs/fd_io.hpp"
#include "base/fs/file_read.hpp"
#include "base/ids/uuid.hpp"
#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/json/json_writer.hpp"
#include "base/text/utf8.hpp"
#include "base/time/clock.hpp"
#include "driver/io/stand_in/mock_peers.hpp"
#include "driver/io/stand_in/mock_servers.hpp"

namespace bridlewick {

namespace {

namespace fs = std::filesystem;
using base::Json;

std::optional<std::string> getenv_text(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Reads up to `count` lines (or to the end), one byte at a time so that nothing past the last
// line is taken from a peer that keeps its end open, as a JSON-RPC client does.
std::string read_stdin_lines(std::uint64_t count) {
  std::string out;
  char c = 0;
  while (count > 0) {
    const ssize_t n = base::retry_on_eintr([&] { return ::read(STDIN_FILENO, &c, 1); });
    if (n <= 0) break;
    out.push_back(c);
    if (c == '\n') --count;
  }
  return out;
}

std::string read_all_stdin() {
  std::string out;
  char buffer[8192];
  while (true) {
    const ssize_t n =
        base::retry_on_eintr([&] { return ::read(STDIN_FILENO, buffer, sizeof buffer); });
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// Claims the next free record number of a program; -1 when there is no record directory.
long claim_record(const fs::path& dir, const std::string& program, fs::path& file) {
  for (long n = 0; n < 100000; ++n) {
    file = dir / (program + "-" + std::to_string(n) + ".json");
    int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return n;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

Json text_value(const std::string& text) {
  return base::is_valid_utf8(text) ? Json(text) : Json(base::utf8_lossy(text));
}

// Says the turn got to a step by making `reached` (written whole, so that a test never reads it
// half made) with the stand-in's process id and those of the helpers it started, one a line, and
// holds the turn there until it is stopped.
void hold_at(const fs::path& reached, const std::vector<pid_t>& helpers) {
  std::string pids = std::to_string(::getpid()) + "\n";
  for (const pid_t helper : helpers) pids += std::to_string(helper) + "\n";
  (void)base::write_file_atomic(reached, pids);
  hold_until_stopped();
}

void write_lines(int fd, const Json* lines, const std::vector<pid_t>& helpers = {}) {
  if (lines == nullptr || !lines->is_array()) return;
  for (const Json& line : *lines) {
    std::string text;
    bool newline = true;
    if (line.is_object() && line.contains("hold") && line["hold"].is_string()) {
      hold_at(line["hold"].get<std::string>(), helpers);
      continue;
    }
    if (line.is_string()) {
      text = line.get<std::string>();
    } else if (line.is_object()) {
      if (auto delay = line.find("delay_ms"); delay != line.end() && delay->is_number_unsigned()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay->get<std::uint64_t>()));
      }
      if (auto t = line.find("text"); t != line.end() && t->is_string())
        text = t->get<std::string>();
      if (auto n = line.find("newline"); n != line.end() && n->is_boolean())
        newline = n->get<bool>();
    }
    if (newline) text += '\n';
    (void)base::write_all(fd, text);
  }
}

std::uint64_t unsigned_member(const Json& turn, const char* key) {
  auto it = turn.find(key);
  return it != turn.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

bool bool_member(const Json& turn, const char* key, bool fallback) {
  auto it = turn.find(key);
  return it != turn.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

const Json* pick_turn(const Json& script, const std::string& program, long invocation) {
  const Json* turns = nullptr;
  if (auto programs = script.find("programs"); programs != script.end() && programs->is_object()) {
    if (auto own = programs->find(program); own != programs->end() && own->is_object()) {
      if (auto t = own->find("turns"); t != own->end() && t->is_array()) turns = &*t;
    }
  }
  if (turns == nullptr) {
    if (auto t = script.find("turns"); t != script.end() && t->is_array()) turns = &*t;
  }
  if (turns == nullptr || turns->empty()) return nullptr;
  std::size_t index = std::min<std::size_t>(
      invocation < 0 ? 0 : static_cast<std::size_t>(invocation), turns->size() - 1);
  return &(*turns)[index];
}

// The answer of an unscripted stand-in that knows its output format: the word "ok" as plain
// text, or as a result line with a session id in the JSON formats.
void write_fixed_answer(std::string_view format) {
  if (format == "text") {
    (void)base::write_all(STDOUT_FILENO, "ok\n");
    return;
  }
  Json line = Json::object();
  line["type"] = "result";
  line["subtype"] = "success";
  line["is_error"] = false;
  line["result"] = "ok";
  line["session_id"] = base::uuid_v7();
  (void)base::write_all(STDOUT_FILENO, base::to_compact_json(line) + "\n");
}

// The peer that answers a controlled turn of a control mechanism a child speaks on its streams.
std::optional<std::string> control_peer(std::string_view mechanism) {
  if (mechanism == "claude-control-request") return "claude";
  if (mechanism == "codex-app-server") return "app-server";
  if (mechanism == "acp-cancel") return "acp";
  return std::nullopt;
}

}  // namespace

void hold_until_stopped() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool mock_harness_requested() {
  return getenv_text(kMockHarnessEnv) == "1";
}

int run_mock_harness(int argc, char** argv) {
  std::string program = argc > 0 ? fs::path(argv[0]).filename().string() : "harness";
  {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (auto served = run_mock_server(program, args)) return *served;
  }
  // SIGTERM waits until the turn's disposition is set: a test that sees this start's record and
  // stops the turn then meets the stand-in as its script says, not one still starting up.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &term, nullptr);
  Json script = Json::object();
  if (auto path = getenv_text(kMockScriptEnv)) {
    auto text = base::read_file(*path);
    if (!text) {
      std::fprintf(stderr, "stand-in harness: cannot read script %s\n", path->c_str());
      return 97;
    }
    auto parsed = base::parse_json(*text);
    if (!parsed || !parsed->is_object()) {
      std::fprintf(stderr, "stand-in harness: script %s is no JSON object\n", path->c_str());
      return 97;
    }
    script = std::move(*parsed);
  }

  fs::path record_file;
  long invocation = 0;
  auto record_dir = getenv_text(kMockRecordEnv);
  if (record_dir) invocation = claim_record(*record_dir, program, record_file);

  const Json* turn = pick_turn(script, program, invocation);
  static const Json kEmpty = Json::object();
  const bool unscripted = turn == nullptr || !turn->is_object();
  if (unscripted) turn = &kEmpty;
  if (bool_member(*turn, "ignore_sigterm", false)) ::signal(SIGTERM, SIG_IGN);
  ::sigprocmask(SIG_UNBLOCK, &term, nullptr);
  if (turn->contains("peer")) return run_mock_peer(*turn);
  if (unscripted) {
    if (auto peer = control_peer(getenv_text(kMockControlEnv).value_or("")))
      return run_mock_peer(Json{{"peer", *peer}, {"answer", "ok"}});
  }

  std::string input;
  if (turn->contains("read_stdin_lines")) {
    input = read_stdin_lines(unsigned_member(*turn, "read_stdin_lines"));
  } else if (bool_member(*turn, "read_stdin", true)) {
    input = read_all_stdin();
  }

  if (record_dir && invocation >= 0) {
    Json record = Json::object();
    record["program"] = program;
    record["started_ms"] = base::unix_millis_now();
    Json args = Json::array();
    for (int i = 0; i < argc; ++i) args.push_back(text_value(argv[i]));
    record["argv"] = std::move(args);
    std::error_code ec;
    record["cwd"] = fs::current_path(ec).string();
    record["stdin"] = text_value(input);
    Json env = Json::object();
    if (auto names = script.find("record_env"); names != script.end() && names->is_array()) {
      for (const Json& name : *names) {
        if (!name.is_string()) continue;
        auto value = getenv_text(name.get<std::string>());
        env[name.get<std::string>()] = value ? text_value(*value) : Json(nullptr);
      }
    }
    record["env"] = std::move(env);
    Json files = Json::object();
    if (auto paths = script.find("record_files"); paths != script.end() && paths->is_array()) {
      for (const Json& path : *paths) {
        if (!path.is_string()) continue;
        auto content = base::read_file(path.get<std::string>());
        files[path.get<std::string>()] = content ? text_value(*content) : Json(nullptr);
      }
    }
    record["files"] = std::move(files);
    (void)base::write_file_atomic(record_file, base::to_pretty_json(record) + "\n");
  }

  // A turn held open until a test lets it go, so that another run meets it in flight; bounded,
  // so a test that never lets it go still ends.
  if (auto gate = turn->find("wait_for_file"); gate != turn->end() && gate->is_string()) {
    const fs::path file = gate->get<std::string>();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    std::error_code ec;
    while (!fs::exists(file, ec) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // A headless goose meets a call its mode guards: it cannot ask, so the whole turn stops there.
  if (auto guarded = turn->find("goose_guarded_call"); guarded != turn->end()) {
    const std::string mode = getenv_text("GOOSE_MODE").value_or("");
    if (mode == "approve" || mode == "smart_approve") {
      if (guarded->is_object() && guarded->contains("stdout")) {
        write_lines(STDOUT_FILENO, &(*guarded)["stdout"]);
      }
      const std::string refusal =
          "Error: Tool approval required in non-interactive mode with GooseMode::" + mode +
          ". This is an invalid configuration \u2014 Approve/SmartApprove modes require an "
          "interactive terminal. Use GooseMode::Auto for headless sessions.\n";
      (void)base::write_all(STDERR_FILENO, refusal);
      return 1;
    }
  }
  // The edits an agent makes land in its working directory, so a test sees where it acted.
  if (auto edits = turn->find("write_files"); edits != turn->end() && edits->is_object()) {
    for (const auto& [path, text] : edits->items()) {
      if (text.is_string()) (void)base::write_file_atomic(path, text.get<std::string>());
    }
  }
  // A file the command line names for the tool to write (a usage file), as the option's value,
  // separate or joined with "=".
  if (auto named = turn->find("option_files"); named != turn->end() && named->is_object()) {
    for (const auto& [option, text] : named->items()) {
      if (!text.is_string()) continue;
      const std::string joined = option + "=";
      for (int i = 1; i < argc; ++i) {
        std::string_view word = argv[i];
        std::optional<std::string> path;
        if (word == option && i + 1 < argc) path = argv[i + 1];
        if (word.starts_with(joined)) path = std::string(word.substr(joined.size()));
        if (path) (void)base::write_file_atomic(*path, text.get<std::string>());
      }
    }
  }
  std::vector<pid_t> helpers;
  if (std::uint64_t ms = unsigned_member(*turn, "grandchild_sleep_ms")) {
    pid_t pid = ::fork();
    if (pid == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      ::_exit(0);
    }
    if (pid > 0) helpers.push_back(pid);
  }
  if (auto file = turn->find("stdout_file"); file != turn->end() && file->is_string()) {
    if (auto bytes = base::read_file(file->get<std::string>()))
      (void)base::write_all(STDOUT_FILENO, *bytes);
  }
  write_lines(STDOUT_FILENO, turn->contains("stdout") ? &(*turn)["stdout"] : nullptr, helpers);
  if (unscripted) {
    if (auto format = getenv_text(kMockFormatEnv)) write_fixed_answer(*format);
  }
  write_lines(STDERR_FILENO, turn->contains("stderr") ? &(*turn)["stderr"] : nullptr);
  if (std::uint64_t ms = unsigned_member(*turn, "sleep_ms")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  auto exit_it = turn->find("exit");
  if (exit_it != turn->end() && exit_it->is_number_integer()) return exit_it->get<int>();
  return 0;
}

}  // namespace bridlewick
