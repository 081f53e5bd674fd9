// The reference in docs/reference.md against the program's own tables: every key the graph reader
// and the worker configuration reader accept has its row, every verb of both command lines and
// every harness id its line (with its executable and permission modes), every key of the driver's
// run report and of its results its row, every event kind its mention, every environment variable
// the sources read its row in the tables of variables (and no row a variable the sources do not
// read), and every exit code of both programs its row. A key added to a reader or writer without
// its row fails here, and so does a row left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli/cli_model.hpp"
#include "app/event/envelope.hpp"
#include "app/graph/graph_typing.hpp"
#include "app/paths/program_paths.hpp"
#include "app/program/env_snapshot.hpp"
#include "app/program/exit_codes.hpp"
#include "app/run/run_env.hpp"
#include "base/cmdline/command_line.hpp"
#include "base/cmdline/command_spec.hpp"
#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/testing/temp_dir.hpp"
#include "driver/domain/config/config_enums.hpp"
#include "driver/domain/config/file_config.hpp"
#include "driver/domain/harness/harness_registry.hpp"
#include "driver/domain/runner/run_report_json.hpp"
#include "driver/domain/runner/run_result_json.hpp"
#include "driver/io/cli/bridlewick_cli.hpp"
#include "driver/io/control/interrupt_command.hpp"

namespace tessaloom {
namespace {

namespace fs = std::filesystem;
using Names = std::set<std::string, std::less<>>;

const fs::path kSourceDir = TESSALOOM_SOURCE_DIR;
const fs::path kReference = kSourceDir / "docs" / "reference.md";

const std::string& reference_text() {
  static const std::string text = base::testing::read_file_text(kReference);
  return text;
}

// The marker that stands on its own line right above a table the test holds to a list.
std::string marker(std::string_view table) {
  return "<!-- table: " + std::string(table) + " -->";
}

using Row = std::vector<std::string>;

std::string_view trim(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// The rows of the table after the marker, each as its cells trimmed, the header and the rule
// under it left out. Fails the test when the marker is missing.
std::vector<Row> rows_after(std::string_view table) {
  const std::string& doc = reference_text();
  const std::string wanted = marker(table);
  const std::size_t at = doc.find(wanted);
  EXPECT_NE(at, std::string::npos) << kReference << " lacks the line " << wanted;
  std::vector<Row> rows;
  if (at == std::string::npos) return rows;
  std::size_t line_start = doc.find('\n', at);
  bool in_table = false;
  std::size_t seen = 0;
  while (line_start != std::string::npos && line_start + 1 < doc.size()) {
    const std::size_t begin = line_start + 1;
    const std::size_t end = std::min(doc.find('\n', begin), doc.size());
    const std::string_view line(doc.data() + begin, end - begin);
    line_start = end < doc.size() ? end : std::string::npos;
    if (!line.starts_with("|")) {
      if (in_table) break;
      continue;  // blank lines between the marker and its table
    }
    in_table = true;
    if (seen++ < 2) continue;  // the header and the rule under it
    Row cells;
    std::size_t from = 1;
    for (std::size_t bar = line.find('|', from); bar != std::string_view::npos;
         bar = line.find('|', from)) {
      cells.emplace_back(trim(line.substr(from, bar - from)));
      from = bar + 1;
    }
    rows.push_back(std::move(cells));
  }
  return rows;
}

// Every backticked word of a cell, in order.
std::vector<std::string> backticked(std::string_view cell) {
  std::vector<std::string> words;
  for (std::size_t open = cell.find('`'); open != std::string_view::npos;) {
    const std::size_t close = cell.find('`', open + 1);
    if (close == std::string_view::npos) break;
    words.emplace_back(cell.substr(open + 1, close - open - 1));
    open = cell.find('`', close + 1);
  }
  return words;
}

// The names of the table after the marker: the first backticked word of each row's first cell.
Names table_after(std::string_view table) {
  Names names;
  for (const Row& row : rows_after(table)) {
    if (row.empty()) continue;
    const auto words = backticked(row.front());
    if (!words.empty()) names.insert(words.front());
  }
  return names;
}

template <class Range>
Names names_of(const Range& range) {
  Names names;
  for (const auto& name : range) names.emplace(name);
  return names;
}

// Rows the code lacks and names the table lacks, each said once.
void expect_table(std::string_view table, const Names& from_code) {
  const Names rows = table_after(table);
  for (const auto& name : from_code) {
    EXPECT_TRUE(rows.contains(name))
        << kReference << ": the table `" << table << "` has no row for `" << name << "`";
  }
  for (const auto& name : rows) {
    EXPECT_TRUE(from_code.contains(name))
        << kReference << ": the table `" << table << "` has a row for `" << name
        << "`, which the program does not have";
  }
}

// Every marker the reference holds, so that a table whose list is gone from the code fails too.
Names markers_in_reference() {
  const std::string& doc = reference_text();
  const std::string_view open = "<!-- table: ";
  Names tables;
  for (std::size_t at = doc.find(open); at != std::string::npos; at = doc.find(open, at + 1)) {
    const std::size_t close = doc.find(" -->", at);
    if (close == std::string::npos) break;
    tables.emplace(doc.substr(at + open.size(), close - at - open.size()));
  }
  return tables;
}

void add_command_paths(const base::cmdline::CommandSpec& command, const std::string& prefix,
                       Names& out) {
  for (const auto& sub : command.subcommands) {
    const std::string path = prefix + " " + sub.name;
    out.insert(path);
    add_command_paths(sub, path, out);
  }
}

// The library sources of every layer (tests, test helpers and executables' mains aside), each
// with its path from the source folder.
const std::vector<std::pair<std::string, std::string>>& library_sources() {
  static const auto sources = [] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const char* layer : {"base", "bus", "driver", "judge", "app"}) {
      for (const auto& entry : fs::recursive_directory_iterator(kSourceDir / layer)) {
        const fs::path& path = entry.path();
        if (!entry.is_regular_file()) continue;
        if (path.extension() != ".cpp" && path.extension() != ".hpp") continue;
        const std::string relative = fs::relative(path, kSourceDir / layer).generic_string();
        const std::string top = relative.substr(0, relative.find('/'));
        if (top == "tests" || top == "testing" || top == "main" || top == "bridlewick" ||
            top == "mock_harness") {
          continue;
        }
        out.emplace_back(std::string(layer) + "/" + relative, base::testing::read_file_text(path));
      }
    }
    return out;
  }();
  return sources;
}

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Each string literal of upper-case letters, digits and "_" in `text` that starts with a letter,
// with the text before its opening quote.
template <class Visit>
void for_each_upper_literal(std::string_view text, const Visit& visit) {
  for (std::size_t at = text.find('"'); at != std::string_view::npos; at = text.find('"', at + 1)) {
    std::size_t end = at + 1;
    if (end >= text.size() || text[end] < 'A' || text[end] > 'Z') continue;
    while (end < text.size() && is_name_char(text[end])) ++end;
    if (end < text.size() && text[end] == '"' && end - at > 2) {
      visit(text.substr(at + 1, end - at - 1), text.substr(0, at));
      at = end;
    }
  }
}

bool has_own_prefix(std::string_view name) {
  return name.starts_with("TESSALOOM_") || name.starts_with("BRIDLEWICK_") ||
         name.starts_with("VANTOREL_");
}

// The variable names of the three programs written as string literals in the library sources:
// "NAME" whole, or a prefix ending in "_" that the code completes (BRIDLEWICK_BIN_<ID>).
Names own_env_names_in(std::string_view only_file = {}) {
  Names names;
  for (const auto& [file, text] : library_sources()) {
    if (!only_file.empty() && file != only_file) continue;
    for_each_upper_literal(text, [&](std::string_view name, std::string_view) {
      if (has_own_prefix(name)) names.emplace(name);
    });
  }
  return names;
}

// The variables of other programs' names that the sources read by a literal name:
// getenv("NAME"), env("NAME"), x.get("NAME"), f(env, "NAME").
Names other_env_names_read() {
  Names names;
  for (const auto& [file, text] : library_sources()) {
    for_each_upper_literal(text, [&](std::string_view name, std::string_view before) {
      if (has_own_prefix(name)) return;
      while (!before.empty() && before.back() == ' ') before.remove_suffix(1);
      if (before.ends_with("env(") || before.ends_with(".get(") || before.ends_with("(env,")) {
        names.emplace(name);
      }
    });
  }
  return names;
}

// Every upper-case string literal of the library sources.
Names upper_literals() {
  Names names;
  for (const auto& [file, text] : library_sources()) {
    for_each_upper_literal(text,
                           [&](std::string_view name, std::string_view) { names.emplace(name); });
  }
  return names;
}

// The tables of variables, one per program and one for what both read.
constexpr std::string_view kEnvTables[] = {"environment tessaloom", "environment vantorel",
                                           "environment bridlewick layer",
                                           "environment bridlewick others", "environment both"};

// The variables named in the first cells of every table of variables; `PREFIX_<WORD>` stands
// for the prefix the code completes.
Names env_table_names() {
  Names names;
  for (const std::string_view table : kEnvTables) {
    for (const Row& row : rows_after(table)) {
      if (row.empty()) continue;
      for (std::string word : backticked(row.front())) {
        if (const std::size_t open = word.find('<'); open != std::string::npos) word.resize(open);
        names.insert(std::move(word));
      }
    }
  }
  return names;
}

TEST(ReferenceDoc, EveryGraphKeyHasItsRow) {
  const auto records = graph_record_keys();
  ASSERT_FALSE(records.empty());
  for (const auto& record : records) {
    SCOPED_TRACE(record.record);
    expect_table("graph " + std::string(record.record), names_of(record.keys));
  }
}

TEST(ReferenceDoc, EveryWorkerConfigKeyHasItsRow) {
  expect_table("worker file", names_of(bridlewick::kFileConfigKeys));
  expect_table("worker harness table", names_of(bridlewick::kHarnessConfigKeys));
  expect_table("worker variant table", names_of(bridlewick::kVariantConfigKeys));
  expect_table("worker hook entry", names_of(bridlewick::kHookEntryKeys));
}

// The keys of a JSON object as the writer writes them.
Names keys_of_json(const std::string& text) {
  Names names;
  const auto value = base::parse_json(text);
  EXPECT_TRUE(value && value->is_object()) << text;
  if (!value || !value->is_object()) return names;
  for (const auto& [key, member] : value->items()) names.emplace(key);
  return names;
}

TEST(ReferenceDoc, EveryKeyOfTheDriversReportHasItsRow) {
  expect_table("bridlewick report", keys_of_json(bridlewick::run_report_to_json({})));
  expect_table("bridlewick result", keys_of_json(bridlewick::run_result_to_json({})));
}

TEST(ReferenceDoc, EveryVerbAndHarnessHasItsRow) {
  Names verbs;
  add_command_paths(build_cli_command(), "tessaloom", verbs);
  add_command_paths(bridlewick::build_bridlewick_command(), "bridlewick", verbs);
  expect_table("verbs", verbs);

  Names harnesses;
  for (const auto& descriptor : bridlewick::harness_registry()) harnesses.emplace(descriptor.id);
  expect_table("harness ids", harnesses);
}

// Each harness's row says the executable the registry starts and the permission modes it takes,
// in the registry's order; a mode refused without a control dialogue is named apart, with that
// condition.
TEST(ReferenceDoc, HarnessRowsSayTheRegistrysExecutableAndModes) {
  for (const Row& row : rows_after("harness ids")) {
    ASSERT_EQ(row.size(), 3u) << "a harness row is id, executable, permission modes";
    const auto id = backticked(row[0]);
    ASSERT_FALSE(id.empty());
    SCOPED_TRACE(id.front());
    const auto* descriptor = bridlewick::find_harness_descriptor(id.front());
    if (descriptor == nullptr) continue;  // the row itself is reported by the test above
    const auto executable = backticked(row[1]);
    std::vector<std::string> names{std::string(descriptor->binary)};
    if (descriptor->binary_alias) names.emplace_back(*descriptor->binary_alias);
    EXPECT_EQ(executable, names) << row[1];
    auto headless_only = [&](bridlewick::PermissionMode mode) {
      return std::ranges::any_of(descriptor->mode_refusals, [&](const auto& refusal) {
        return refusal.mode == mode && refusal.headless_only;
      });
    };
    std::string modes;
    std::string controlled_only;
    for (const auto& support : descriptor->modes) {
      std::string& list = headless_only(support.mode) ? controlled_only : modes;
      if (!list.empty()) list += ", ";
      list += bridlewick::permission_mode_name(support.mode);
    }
    if (!controlled_only.empty()) modes += "; " + controlled_only + " only under `--control`";
    EXPECT_EQ(row[2], modes);
  }
}

TEST(ReferenceDoc, HoldsNoTableTheProgramLacks) {
  Names known = {"worker file",
                 "worker harness table",
                 "worker variant table",
                 "worker hook entry",
                 "verbs",
                 "harness ids",
                 "exit codes tessaloom",
                 "exit codes bridlewick",
                 "bridlewick report",
                 "bridlewick result"};
  for (const std::string_view table : kEnvTables) known.emplace(table);
  for (const auto& record : graph_record_keys()) {
    known.insert("graph " + std::string(record.record));
  }
  for (const auto& table : markers_in_reference()) {
    EXPECT_TRUE(known.contains(table))
        << kReference << " holds the table `" << table << "`, which no list of the program has";
  }
}

TEST(ReferenceDoc, NamesEveryEventKind) {
  const std::string& doc = reference_text();
  for (std::size_t i = 0; i < kEventKindCount; ++i) {
    const std::string name(event_kind_name(static_cast<EventKind>(i)));
    EXPECT_NE(doc.find("`" + name + "`"), std::string::npos)
        << kReference << " does not name the event kind `" << name << "`";
  }
}

// The tables of variables against the sources, both ways: a variable the code reads without its
// row fails, and so does a row for a variable no code reads.
TEST(ReferenceDoc, EnvironmentTablesHoldWhatTheSourcesRead) {
  const Names own = own_env_names_in();
  // The scan finds what every layer reads; these few stand for the rest if the scan broke.
  for (const char* known : {"TESSALOOM_STATE_DIR", "BRIDLEWICK_CONFIG", "VANTOREL_MAX_TURNS"}) {
    EXPECT_TRUE(own.contains(known)) << known;
  }
  const Names others = other_env_names_read();
  for (const char* known : {"HOME", "NO_COLOR"}) EXPECT_TRUE(others.contains(known)) << known;

  const Names rows = env_table_names();
  for (const Names* read : {&own, &others}) {
    for (const auto& name : *read) {
      EXPECT_TRUE(rows.contains(name)) << kReference << ": no table of variables has a row for "
                                       << name << ", which the sources read";
    }
  }
  const Names literals = upper_literals();
  for (const auto& name : rows) {
    const bool read = has_own_prefix(name) ? own.contains(name) : literals.contains(name);
    EXPECT_TRUE(read) << kReference << ": a table of variables has a row for " << name
                      << ", which no source reads";
  }
}

// The driver's environment layer sets the top-level key of the same name: each row's key is the
// variable's own name and a key of the worker file, and its rows are the variables the layer reads.
TEST(ReferenceDoc, EnvironmentLayerRowsNameTheirKeys) {
  const Names layer = own_env_names_in("driver/domain/config/env_layer.cpp");
  ASSERT_FALSE(layer.empty());
  Names rows;
  for (const Row& row : rows_after("environment bridlewick layer")) {
    ASSERT_GE(row.size(), 2u);
    const auto variable = backticked(row[0]);
    const auto key = backticked(row[1]);
    ASSERT_EQ(variable.size(), 1u) << row[0];
    ASSERT_FALSE(key.empty()) << row[1];
    rows.insert(variable.front());
    std::string expected = variable.front().substr(std::string_view("BRIDLEWICK_").size());
    for (char& c : expected) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    EXPECT_EQ(key.front(), expected) << row[0];
    EXPECT_NE(std::ranges::find(bridlewick::kFileConfigKeys, key.front()),
              std::ranges::end(bridlewick::kFileConfigKeys))
        << key.front() << " is no key of the worker file";
  }
  EXPECT_EQ(rows, layer);
}

// The defaults the program's table of variables states, against what the code takes when the
// variable is not set.
TEST(ReferenceDoc, EnvironmentDefaultsAreTheCodes) {
  EnvSnapshot home;
  home.vars.emplace("HOME", "/home/someone");
  const std::string runs = resolve_runs_dir(home).generic_string();
  ASSERT_TRUE(runs.starts_with("/home/someone/")) << runs;
  const WatchdogTimeouts timeouts = read_watchdog_timeouts(EnvView{}).value();
  const auto seconds = [](std::chrono::nanoseconds d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  };
  const std::map<std::string, std::string, std::less<>> defaults = {
      {"TESSALOOM_STATE_DIR", "`~" + runs.substr(std::string_view("/home/someone").size()) + "`"},
      {"TESSALOOM_BRIDLEWICK_BIN", "`" + resolve_harness_program(EnvSnapshot{}) + "`"},
      {"TESSALOOM_HEARTBEAT_TIMEOUT", seconds(timeouts.heartbeat)},
      {"TESSALOOM_STALL_TIMEOUT", seconds(timeouts.stall)},
  };
  std::size_t checked = 0;
  for (const Row& row : rows_after("environment tessaloom")) {
    ASSERT_EQ(row.size(), 3u) << "a row of the program's variables is name, meaning, default";
    const auto names = backticked(row[0]);
    if (names.size() != 1) continue;
    const auto found = defaults.find(names.front());
    if (found == defaults.end()) continue;
    ++checked;
    const std::string& cell = row[2];
    const std::string& stated = found->second;
    EXPECT_TRUE(cell.starts_with(stated) &&
                (cell.size() == stated.size() || cell[stated.size()] == ' '))
        << names.front() << ": the reference says the default is \"" << cell << "\", the code "
        << stated;
  }
  EXPECT_EQ(checked, defaults.size()) << "a variable whose default the code gives has no row";
}

// The first cells of an exit-code table: the codes in decimal, and the signal form "128 + N".
Names exit_code_rows(std::string_view table) {
  Names codes;
  for (const Row& row : rows_after(table)) {
    if (!row.empty()) codes.insert(row.front());
  }
  return codes;
}

TEST(ReferenceDoc, ExitCodeTablesHoldEveryCodeOfBothPrograms) {
  Names own = {std::to_string(kExitSignalBase) + " + N"};
  for (const int code : kExitCodes) own.insert(std::to_string(code));
  // The command-line parser's usage errors end with one of the program's own codes.
  EXPECT_TRUE(own.contains(std::to_string(base::cmdline::kUsageStatus)));
  EXPECT_EQ(exit_code_rows("exit codes tessaloom"), own);

  Names driver;
  for (const int code : {bridlewick::kExitSucceeded, bridlewick::kExitRunFailed,
                         bridlewick::kExitRefused, bridlewick::kExitNotServed}) {
    driver.insert(std::to_string(code));
  }
  driver.insert(std::to_string(bridlewick::kExitSignalBase) + " + N");
  EXPECT_EQ(exit_code_rows("exit codes bridlewick"), driver);
}

}  // namespace
}  // namespace tessaloom
