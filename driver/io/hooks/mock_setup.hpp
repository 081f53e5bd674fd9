#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json.hpp"
#include "driver/domain/history/warning_sink.hpp"

namespace bridlewick {

// A project file as it was before a mocked run's hook installation: its bytes, or none when
// it did not exist (the restore then deletes it).
struct FileBackup {
  std::filesystem::path path;
  std::optional<std::string> previous;
};

// What a mocked or spied run's preparation changed, and what the run report echoes of it.
struct MockHookSetup {
  std::vector<FileBackup> backups;                  // in the order planned
  std::vector<std::filesystem::path> created_dirs;  // outermost first per file, each once
  std::vector<std::filesystem::path> temp_settings;
  std::optional<std::string> spy_file;       // as put into the hook commands
  std::optional<base::Json> rules_document;  // the rules file as a generic document
  std::map<std::string, std::vector<std::string>, std::less<>> hook_args;  // by harness id
};

// The planned paths as they are now: each file's bytes (none when unreadable) and the missing
// ancestor directories, each ancestor before its descendants and none twice.
struct PathSnapshot {
  std::vector<std::pair<std::filesystem::path, std::optional<std::string>>> entries;
  std::vector<std::filesystem::path> missing_dirs;
};

PathSnapshot snapshot_paths(std::span<const std::filesystem::path> paths);

// Appends the snapshot's entries to the backups and its missing directories to the created
// directories (skipping any already listed, comparing paths component by component).
void merge_snapshot(MockHookSetup& setup, PathSnapshot snapshot);

// The arguments the run appends to a harness's command line; empty for a harness without any.
std::vector<std::string> mock_wiring_args(const MockHookSetup& setup, std::string_view harness);

// "{exe} mock {id}", then " --rules {path}" and " --spy-file {path}" when given.
std::string format_mock_hook_command(std::string_view executable, std::string_view harness,
                                     const std::optional<std::string>& rules,
                                     const std::optional<std::string>& spy);

// The compact one-shot settings text that makes a `Flag` harness run the command before tools.
std::string build_claude_hook_settings(std::string_view command);

// Puts back every backup (deleting files that did not exist), removes the created directories
// that are empty, innermost first, and deletes the temporary settings; each problem is one
// warning line, and the run's outcome never changes.
void restore_temp_settings(MockHookSetup setup, const WarningSink& warn);

// Whether two paths name the same place, component by component ("a//b/" equals "a/b").
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace bridlewick
