// The reference in docs/reference.md against the program's own tables: every key the graph reader
// and the worker configuration reader accept has its row, every verb of both command lines and
// every harness id its line, every event kind and every environment variable the sources read its
// mention. A key added to a reader without its row fails here, and so does a row left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli/cli_model.hpp"
#include "app/event/envelope.hpp"
#include "app/graph/graph_typing.hpp"
#include "base/cmdline/command_spec.hpp"
#include "base/testing/temp_dir.hpp"
#include "driver/domain/config/file_config.hpp"
#include "driver/domain/harness/harness_registry.hpp"
#include "driver/io/cli/bridlewick_cli.hpp"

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

// The names of the table after the marker: the first backticked word of each row's first cell,
// header and rule rows aside. Fails the test when the marker is missing.
Names table_after(std::string_view table) {
  const std::string& doc = reference_text();
  const std::string wanted = marker(table);
  const std::size_t at = doc.find(wanted);
  EXPECT_NE(at, std::string::npos) << kReference << " lacks the line " << wanted;
  Names names;
  if (at == std::string::npos) return names;
  std::size_t line_start = doc.find('\n', at);
  bool in_table = false;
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
    const std::size_t cell_end = line.find('|', 1);
    const std::string_view cell =
        line.substr(1, cell_end == std::string_view::npos ? std::string_view::npos : cell_end - 1);
    const std::size_t open = cell.find('`');
    if (open == std::string_view::npos) continue;  // the header and the rule under it
    const std::size_t close = cell.find('`', open + 1);
    if (close == std::string_view::npos) continue;
    names.emplace(cell.substr(open + 1, close - open - 1));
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

// The variable names written as string literals in the library sources of every layer (tests,
// test helpers and executables' mains aside): "NAME" whole, or a prefix ending in "_" that the
// code completes (BRIDLEWICK_BIN_<ID>).
Names env_names_in_sources() {
  Names names;
  const std::string_view prefixes[] = {"\"TESSALOOM_", "\"BRIDLEWICK_", "\"VANTOREL_"};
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
      const std::string text = base::testing::read_file_text(path);
      for (const auto prefix : prefixes) {
        for (std::size_t at = text.find(prefix); at != std::string::npos;
             at = text.find(prefix, at + 1)) {
          std::size_t end = at + 1;
          while (end < text.size() &&
                 ((text[end] >= 'A' && text[end] <= 'Z') ||
                  (text[end] >= '0' && text[end] <= '9') || text[end] == '_')) {
            ++end;
          }
          if (end < text.size() && text[end] == '"')
            names.emplace(text.substr(at + 1, end - at - 1));
        }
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

TEST(ReferenceDoc, EveryVerbAndHarnessHasItsRow) {
  Names verbs;
  add_command_paths(build_cli_command(), "tessaloom", verbs);
  add_command_paths(bridlewick::build_bridlewick_command(), "bridlewick", verbs);
  expect_table("verbs", verbs);

  Names harnesses;
  for (const auto& descriptor : bridlewick::harness_registry()) harnesses.emplace(descriptor.id);
  expect_table("harness ids", harnesses);
}

TEST(ReferenceDoc, HoldsNoTableTheProgramLacks) {
  Names known = {"worker file", "worker harness table", "worker variant table", "worker hook entry",
                 "verbs",       "harness ids"};
  for (const auto& record : graph_record_keys()) {
    known.insert("graph " + std::string(record.record));
  }
  for (const auto& table : markers_in_reference()) {
    EXPECT_TRUE(known.contains(table))
        << kReference << " holds the table `" << table << "`, which no list of the program has";
  }
}

TEST(ReferenceDoc, NamesEveryEventKindAndEnvironmentVariable) {
  const std::string& doc = reference_text();
  for (std::size_t i = 0; i < kEventKindCount; ++i) {
    const std::string name(event_kind_name(static_cast<EventKind>(i)));
    EXPECT_NE(doc.find("`" + name + "`"), std::string::npos)
        << kReference << " does not name the event kind `" << name << "`";
  }
  const Names variables = env_names_in_sources();
  // The scan finds what every layer reads; these few stand for the rest if the scan broke.
  for (const char* known : {"TESSALOOM_STATE_DIR", "BRIDLEWICK_CONFIG", "VANTOREL_MAX_TURNS"}) {
    EXPECT_TRUE(variables.contains(known)) << known;
  }
  for (const auto& name : variables) {
    // A prefix is written with what completes it, `BRIDLEWICK_BIN_<ID>`.
    const std::string written = name.ends_with('_') ? "`" + name : "`" + name + "`";
    EXPECT_NE(doc.find(written), std::string::npos)
        << kReference << " does not name the environment variable " << name;
  }
}

}  // namespace
}  // namespace tessaloom
