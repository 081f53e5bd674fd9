#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "base/fs/file_lock.hpp"
#include "driver/domain/errors/driver_error.hpp"
#include "driver/domain/history/warning_sink.hpp"
#include "driver/io/hooks/mock_setup.hpp"

namespace bridlewick {

// The error of a step that wires a mocked run's hooks in or puts the settings back.
DriverError mock_hook_wiring(std::string detail);

// Keeps one mocked run at a time per project directory and survives a crash of that run.
// Opening it takes an exclusive lock on the project directory (a second mocked or spied run is
// refused while the first holds it) and, when a journal root is given, puts back whatever a
// run that died before its restore left recorded there. While the run lasts, `record` keeps
// every backup as a private file (0600, created exclusively, never through a link) with a
// journal naming them, under a per-project directory of the user's own state home.
class RestoreJournal {
 public:
  static DriverResult<RestoreJournal> open(const std::filesystem::path& project_dir,
                                           const std::optional<std::filesystem::path>& root,
                                           const WarningSink& warn);

  RestoreJournal(RestoreJournal&&) noexcept = default;
  RestoreJournal& operator=(RestoreJournal&&) noexcept = default;

  // Writes the backups not yet kept and the journal of the whole setup; a failure warns once
  // and the run goes on with its in-memory backups.
  void record(const MockHookSetup& setup);

  // After the restore: removes the journal and its backups and releases the lock.
  void close();

 private:
  RestoreJournal(base::FileLock lock, std::optional<std::filesystem::path> dir, WarningSink warn)
      : lock_(std::move(lock)), dir_(std::move(dir)), warn_(std::move(warn)) {}

  base::FileLock lock_;
  std::optional<std::filesystem::path> dir_;
  WarningSink warn_;
  std::size_t kept_ = 0;  // backups already written as files
  bool failed_ = false;
};

// XDG_STATE_HOME (else HOME/.local/state) joined with "bridlewick/mock-restore"; none when
// neither is set.
std::optional<std::filesystem::path> default_restore_root();

}  // namespace bridlewick
