#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs/private_temp_dir.hpp"
#include "driver/domain/config/env_layer.hpp"
#include "driver/domain/errors/driver_error.hpp"
#include "driver/domain/harness/harness_descriptor.hpp"
#include "driver/domain/history/warning_sink.hpp"
#include "driver/domain/runner/run_request.hpp"
#include "driver/io/adapters/harness_binary.hpp"
#include "driver/io/hooks/mock_setup.hpp"
#include "driver/io/hooks/restore_journal.hpp"

namespace bridlewick {

// What a test or an embedding host may change about a preparation; every member defaults to
// the running process's own view.
struct MockRunOptions {
  std::optional<std::filesystem::path> executable;    // the gate executable; else this process's
  std::optional<std::filesystem::path> restore_root;  // journals; else default_restore_root()
  EnvSource env;                                      // for executable lookup; else the process's
  WarningSink warn;                                   // else standard error
};

class PreparedMockRun;

// Checks the rules and every candidate's ability to take the run's hook, then switches the
// hook on per harness (a one-shot settings file, or the project's own hook files after backing
// them up). None when the request names neither a rules file nor a spy file. Every refusal
// comes before anything is written; a later failure undoes what was done before returning.
DriverResult<std::optional<PreparedMockRun>> prepare_run_paths(
    const RunRequest& request, std::span<const HarnessDescriptor* const> candidates,
    const std::filesystem::path& cwd, const BinaryMap& overrides, const BinaryMap& configured,
    const MockRunOptions& options = {});

// The hooks of one mocked or spied run, from preparation until restore. The restore runs
// exactly once: through `restore()` or, failing that, when the object is dropped, so no path
// out of the run entry leaves a harness's project files changed.
class PreparedMockRun {
 public:
  PreparedMockRun(PreparedMockRun&& other) noexcept;
  PreparedMockRun& operator=(PreparedMockRun&&) = delete;
  PreparedMockRun(const PreparedMockRun&) = delete;
  ~PreparedMockRun();

  const MockHookSetup& setup() const { return setup_; }
  // The arguments the run appends to the harness's command line (its turn's extra arguments).
  std::vector<std::string> wiring_args(std::string_view harness) const {
    return mock_wiring_args(setup_, harness);
  }
  // The report's `spy_file` and `mock_rules`.
  const std::optional<std::string>& spy_file() const { return setup_.spy_file; }
  const std::optional<base::Json>& rules_document() const { return setup_.rules_document; }

  // Puts every touched file back and deletes the temporary settings; problems are warnings.
  void restore();

 private:
  friend DriverResult<std::optional<PreparedMockRun>> prepare_run_paths(
      const RunRequest&, std::span<const HarnessDescriptor* const>, const std::filesystem::path&,
      const BinaryMap&, const BinaryMap&, const MockRunOptions&);
  explicit PreparedMockRun(WarningSink warn) : warn_(std::move(warn)) {}

  // Switches one found harness's hook on for this run: a one-shot settings file named by a
  // flag, or the project's own hook files, journalled and backed up before they change.
  DriverResult<void> switch_on_hook(const HarnessDescriptor& descriptor, const std::string& command,
                                    const std::filesystem::path& project_dir,
                                    const MockRunOptions& options);
  DriverResult<void> add_settings_file_hook(const std::string& id, const std::string& command,
                                            const OneShotHook& one_shot);
  DriverResult<void> add_project_hooks(const HarnessDescriptor& descriptor,
                                       const std::string& command,
                                       const std::filesystem::path& project_dir,
                                       const MockRunOptions& options);

  MockHookSetup setup_;
  WarningSink warn_;
  std::optional<base::PrivateTempDir> temp_dir_;  // the one-shot settings files
  std::optional<RestoreJournal> journal_;         // taken before the first project file changes
  bool restored_ = false;
};

}  // namespace bridlewick
