#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs/private_temp_dir.hpp"
#include "driver/domain/adapters/command/turn_command.hpp"
#include "driver/domain/errors/driver_error.hpp"
#include "driver/domain/runner/run_report.hpp"
#include "driver/domain/runner/run_request.hpp"
#include "driver/domain/runner/settings_checks.hpp"

namespace bridlewick {

struct FileConfig;
struct HarnessDescriptor;
struct TurnSpec;

// The most a prompt file or the system file (standard input too) may hold: far beyond any
// model's context, and a bound on what a device such as /dev/zero could make the run hold.
inline constexpr std::size_t kMaxInputFileBytes = std::size_t{16} << 20;

// The run's prompts: the request's texts, then each prompt file's text in order ("-" reads
// standard input, at most once). A file must be a regular file (or standard input) of at most
// kMaxInputFileBytes bytes of UTF-8. Refused with StdinPromptRepeated, PromptFileRead or NoPrompt.
DriverResult<std::vector<std::string>> read_prompt_list(const RunRequest& request);

// The run's system text: the request's, else its system file's ("-" is standard input; read as
// a prompt file is), else the configuration's, else none.
DriverResult<std::optional<std::string>> read_system_text(const RunRequest& request,
                                                          const FileConfig& config);

// The temporary files a run wrote for large system texts, and the private folder of the files
// its harnesses write for it; removed when dropped.
class TemporaryInputs {
 public:
  TemporaryInputs() = default;
  TemporaryInputs(const TemporaryInputs&) = delete;
  TemporaryInputs& operator=(const TemporaryInputs&) = delete;
  ~TemporaryInputs();
  void add(std::filesystem::path path) { paths_.push_back(std::move(path)); }

  // A path, unique in the run, in a folder only this user can enter, for a file a harness
  // writes for the job at `job_index` (its usage); the harness creates the file. The error is
  // why the folder could not be made.
  base::FsResult<std::filesystem::path> harness_file(std::string_view stem, std::size_t job_index);

 private:
  std::vector<std::filesystem::path> paths_;
  std::optional<base::PrivateTempDir> folder_;
  std::size_t files_ = 0;
};

// Moves a large prompt or system text off the argument list where the harness allows it: a
// system file for a harness with a system-file flag, standard input for one that reads its
// prompt there; otherwise a warning that it stays inline.
DriverResult<void> route_large_prompts(TurnSpec& spec, const HarnessDescriptor& descriptor,
                                       const std::optional<std::string>& system,
                                       std::size_t job_index, TemporaryInputs& temporary);

// The report's session part and, when the record could not be written, why.
struct SessionStoreWrite {
  std::optional<SessionReport> report;
  // The turn ran and was paid for: it is kept in the report (answer, usage, token), and the run
  // fails in this sentence, since the next turn would not continue the conversation.
  std::optional<std::string> not_kept;
};

// Writes the named session's record after the run (not under a dry run) and gives the
// report's session part. A harness that exposed no session id, or a turn on another identity, is
// a warning; a record that cannot be written is the run's failure, never a lost report. `ran_on`
// is where the turn ran, which a session it opened keeps as its origin.
SessionStoreWrite write_session_store(const std::optional<SessionBinding>& binding,
                                      const RunResult* ran, bool dry_run,
                                      SessionOrigin ran_on = SessionOrigin::headless);

// Writes each result's standard output and error into the directory as
// "<harness>[-<i>].stdout" / ".stderr"; the first failure is OutputWrite.
DriverResult<void> write_output_files(const std::filesystem::path& output_dir,
                                      std::span<const RunResult> results);

}  // namespace bridlewick
