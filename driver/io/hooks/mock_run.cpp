// Preparing a mocked or spied run: the rules and capability checks, the hook command, each
// harness's hook switched on for this run only, and the restore that undoes all of it.
#include "driver/io/hooks/mock_run.hpp"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>

#include <fmt/format.h>

#include "base/error/try.hpp"
#include "base/fs/atomic_write.hpp"
#include "base/fs/file_read.hpp"
#include "base/json/json_reader.hpp"
#include "driver/domain/adapters/hooks/mock_rules.hpp"
#include "driver/domain/harness/harness_registry.hpp"
#include "driver/io/hooks/hook_install.hpp"

namespace bridlewick {

namespace fs = std::filesystem;
using base::Json;

namespace {

constexpr std::string_view kHookName = "bridlewick-mock";
// Compared as a whole with each of a descriptor's one-shot arguments in add_project_hooks. It must
// match the registry's spelling exactly, or the warning about untrusted hooks is not given.
constexpr std::string_view kTrustBypassArg = "--dangerously-bypass-hook-trust";

// Called only for a harness whose one-shot kind is None. Every id but "qwen" gets the second text,
// so a harness refused for another reason needs its own branch.
std::string_view refusal_reason(const HarnessDescriptor& descriptor) {
  if (descriptor.id == "qwen") {
    return "its hooks fire only at user scope headlessly (project hooks sit behind folder "
           "trust), and no verb of this build installs a user-scope hook";
  }
  return "its hooks never fire in a headless run (probe-refuted), so no delivery could make the "
         "CLI honor them";
}

DriverResult<void> check_capabilities(const HarnessDescriptor& descriptor,
                                      const std::optional<MockRules>& rules) {
  const std::string id(descriptor.id);
  if (descriptor.one_shot_hook.kind == OneShotHook::Kind::None) {
    return std::unexpected(DriverError(
        driver_errors::MockHookUnsupported{id, std::string(refusal_reason(descriptor))}));
  }
  // A run that only spies has no actions to check; a hook that fires is enough.
  if (!rules) return {};
  for (const MockRule& rule : rules->rules) {
    // Support is asked for in two classes, deny and everything else. The error names the rule's
    // own action but lists the harnesses that support its class. The first unsupported rule ends
    // the check.
    const bool deny = std::holds_alternative<mock_action::Deny>(rule.action);
    if (!supports_mock_action(descriptor, deny)) {
      return std::unexpected(DriverError(driver_errors::MockActionUnsupported{
          id, std::string(mock_action_word(rule.action)), list_mock_action_harness_ids(deny)}));
    }
  }
  return {};
}

// Joined to the current directory when relative; "." and empty components dropped, ".." kept,
// no link resolved, the file need not exist.
std::expected<fs::path, std::string> absolutize(const fs::path& path) {
  // Without this check an empty path would join to the current directory itself, and the flag
  // would silently name a directory.
  if (path.empty()) return std::unexpected(std::string("cannot make an empty path absolute"));
  fs::path joined = path;
  if (path.is_relative()) {
    std::error_code ec;
    fs::path current = fs::current_path(ec);
    if (ec) return std::unexpected(base::os_error_text(ec.value()));
    joined = current / path;
  }
  // Rebuilt part by part: in /work/app, "./rules/../r.json" becomes "/work/app/rules/../r.json".
  // The ".." stays because folding it without looking at the disk would name another file if
  // "rules" were a symbolic link.
  fs::path out = joined.root_path();
  for (const fs::path& part : joined.relative_path()) {
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  return out;
}

// `flag` serves only the error text, so the user sees which option held the path.
DriverResult<std::string> absolute_hook_path(const fs::path& path, std::string_view flag) {
  auto absolute = absolutize(path);
  if (!absolute) {
    return std::unexpected(
        mock_hook_wiring(fmt::format("could not absolutize {}: {}", flag, absolute.error())));
  }
  return hook_command_path(base::path_text(*absolute));
}

DriverResult<std::string> gate_executable(const MockRunOptions& options) {
  // An executable given in the options is used as it stands, without being made absolute.
  if (options.executable) return hook_command_path(base::path_text(*options.executable));
  std::error_code ec;
  // On Linux this link names the running binary, so the hook calls the same program that prepares
  // the run, whatever PATH holds.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return std::unexpected(mock_hook_wiring(fmt::format(
        "could not resolve the bridlewick binary path: {}", base::os_error_text(ec.value()))));
  }
  return hook_command_path(base::path_text(self));
}

// Whether a project hook file held hook entries of its own before the run.
bool holds_own_hooks(const std::optional<std::string>& previous) {
  if (!previous) return false;
  auto parsed = base::parse_json(*previous);
  if (!parsed || !parsed->is_object()) return false;
  auto hooks = parsed->find("hooks");
  return hooks != parsed->end() && (hooks->is_object() || hooks->is_array()) && !hooks->empty();
}

// The rules file as the hook reads it and as the report shows it; none without one.
struct LoadedMockRules {
  std::optional<MockRules> rules;
  std::optional<Json> document;
};

DriverResult<LoadedMockRules> read_mock_rules(const RunRequest& request) {
  LoadedMockRules loaded;
  if (!request.mock_rules) return loaded;
  const std::string shown = base::path_text(*request.mock_rules);
  auto text = base::read_file(*request.mock_rules);
  if (!text) {
    return std::unexpected(DriverError(driver_errors::MockRulesRead{shown, text.error()}));
  }
  auto rules = load_mock_rules(*text);
  if (!rules) {
    return std::unexpected(DriverError(driver_errors::MockRulesInvalid{shown, rules.error()}));
  }
  loaded.rules = std::move(*rules);
  // Parsed from the same bytes as the rules, so the report cannot show a version of the file other
  // than the one that was checked.
  loaded.document = base::parse_json(*text).value_or(Json());
  return loaded;
}

// The absolute paths the hook command names: the gate executable, the rules and the spy file.
struct HookCommandPaths {
  std::string executable;
  std::optional<std::string> rules;
  std::optional<std::string> spy;
};

// The rules and spy paths are made absolute because a relative one would be resolved against
// whatever directory the hook process happens to run in.
DriverResult<HookCommandPaths> hook_command_paths(const RunRequest& request,
                                                  const MockRunOptions& options) {
  HookCommandPaths paths;
  paths.executable = BASE_TRY(gate_executable(options));
  if (request.mock_rules)
    paths.rules = BASE_TRY(absolute_hook_path(*request.mock_rules, "--mock-rules"));
  if (request.spy_file) paths.spy = BASE_TRY(absolute_hook_path(*request.spy_file, "--spy-file"));
  return paths;
}

}  // namespace

// Marking the source as restored is what hands over the duty to undo. Otherwise the destructor of
// the moved-from object would run its own restore while the new owner's run is still to come.
PreparedMockRun::PreparedMockRun(PreparedMockRun&& other) noexcept
    : setup_(std::move(other.setup_)),
      warn_(other.warn_),
      temp_dir_(std::move(other.temp_dir_)),
      journal_(std::move(other.journal_)),
      restored_(std::exchange(other.restored_, true)) {}

PreparedMockRun::~PreparedMockRun() {
  restore();
}

// Runs at most once, whether called directly or by the destructor. The flag is set before the
// work, so a later call returns at once.
void PreparedMockRun::restore() {
  if (restored_) return;
  restored_ = true;
  // Only the parts that describe changes on disk are copied. setup_ itself keeps its contents,
  // including the hook arguments, the spy file and the rules document.
  MockHookSetup undo;
  undo.backups = setup_.backups;
  undo.created_dirs = setup_.created_dirs;
  undo.temp_settings = setup_.temp_settings;
  restore_temp_settings(std::move(undo), warn_);
  // The journal closes only after the undo, so it stays open for as long as there are changes to
  // reverse. The temporary directory goes last because the settings files just handled lie inside
  // it.
  if (journal_) journal_->close();
  temp_dir_.reset();
}

DriverResult<void> PreparedMockRun::switch_on_hook(const HarnessDescriptor& descriptor,
                                                   const std::string& command,
                                                   const fs::path& project_dir,
                                                   const MockRunOptions& options) {
  const OneShotHook& one_shot = descriptor.one_shot_hook;
  // Two ways to switch on a hook: Flag passes the harness a settings file of this run's own, while
  // Args edits the project's hook files and adds arguments. Kind None never arrives here, because
  // prepare_run_paths has put every candidate through check_capabilities first.
  if (one_shot.kind == OneShotHook::Kind::Flag) {
    return add_settings_file_hook(std::string(descriptor.id), command, one_shot);
  }
  assert(one_shot.kind == OneShotHook::Kind::Args && "validated above");
  if (one_shot.kind != OneShotHook::Kind::Args) return {};
  return add_project_hooks(descriptor, command, project_dir, options);
}

DriverResult<void> PreparedMockRun::add_settings_file_hook(const std::string& id,
                                                           const std::string& command,
                                                           const OneShotHook& one_shot) {
  // Created for the first harness that needs it and shared by later ones; the harness id in the
  // file name keeps their files apart.
  if (!temp_dir_) {
    auto dir = base::PrivateTempDir::create("bridlewick-mock");
    if (!dir) return std::unexpected(temp_settings_error("bridlewick-mock", dir.error()));
    temp_dir_.emplace(std::move(*dir));
  }
  // The directory is this run's own, so the conventional name cannot collide with another run
  // of the same process.
  const fs::path file =
      temp_dir_->path() / fmt::format("bridlewick-mock-{}-{}.json", id, ::getpid());
  if (auto written = base::write_new_file(file, build_claude_hook_settings(command), 0600, true);
      !written) {
    return std::unexpected(temp_settings_error(base::path_text(file), written.error()));
  }
  // Noted before the next step that can fail, so an error from hook_command_path still leaves the
  // file listed for the undo.
  setup_.temp_settings.push_back(file);
  // A journal exists here only if an earlier candidate took the project route. If one is opened
  // later, it is handed the whole of setup_, this file included.
  if (journal_) journal_->record(setup_);
  auto path_text = BASE_TRY(hook_command_path(base::path_text(file)));
  setup_.hook_args[id] = {std::string(one_shot.flag), std::move(path_text)};
  return {};
}

DriverResult<void> PreparedMockRun::add_project_hooks(const HarnessDescriptor& descriptor,
                                                      const std::string& command,
                                                      const fs::path& project_dir,
                                                      const MockRunOptions& options) {
  const std::string id(descriptor.id);
  const OneShotHook& one_shot = descriptor.one_shot_hook;
  // One journal covers all the harnesses of the run. It is opened before any project file is
  // touched, so failing to open it leaves the project as it was.
  if (!journal_) {
    const auto root = options.restore_root ? options.restore_root : default_restore_root();
    journal_.emplace(BASE_TRY(RestoreJournal::open(project_dir, root, warn_)));
  }
  HookSpec spec;
  spec.command = command;
  spec.name = std::string(kHookName);
  const ProjectScope scope{project_dir};
  // Planning only: this yields the paths the real installation will handle, and refuses
  // unparseable files, while nothing has changed. The real call below must get the same scope,
  // descriptor and spec, or it could write a file that was never backed up.
  auto planned = BASE_TRY(install_harness_hooks(scope, descriptor, spec, true));
  std::vector<fs::path> paths;
  for (const InstalledFile& file : planned) paths.push_back(file.path);
  // Marks where this harness's backups begin, so the warning below does not repeat files already
  // covered for an earlier one.
  const std::size_t first_new = setup_.backups.size();
  merge_snapshot(setup_, snapshot_paths(paths));
  // Snapshot, then journal, then write: this order must hold. If the hooks were installed first,
  // the backups would hold the mock hook itself and the original content would be lost.
  journal_->record(setup_);

  const bool bypasses_trust =
      std::find(one_shot.args.begin(), one_shot.args.end(), kTrustBypassArg) != one_shot.args.end();
  if (bypasses_trust) {
    for (std::size_t i = first_new; i < setup_.backups.size(); ++i) {
      const FileBackup& backup = setup_.backups[i];
      // Judged on the content from before the run, so the mock hook about to be added cannot
      // trigger the warning by itself.
      if (!holds_own_hooks(backup.previous)) continue;
      warn_(fmt::format(
          "bridlewick: warning: `{}` holds hooks of its own; this run skips {}'s hook-trust "
          "prompt to fire its mock hook, so those hooks will run untrusted for this run",
          base::path_text(backup.path), id));
    }
  }

  // If this fails after writing some of its files, the backups are already in setup_, and the
  // caller's restore puts those files back.
  BASE_TRY_VOID(install_harness_hooks(scope, descriptor, spec, false));
  // A harness that needs no extra arguments gets no entry in hook_args; its project files alone
  // switch the hook on.
  if (!one_shot.args.empty()) {
    setup_.hook_args[id] = std::vector<std::string>(one_shot.args.begin(), one_shot.args.end());
  }
  return {};
}

DriverResult<std::optional<PreparedMockRun>> prepare_run_paths(
    const RunRequest& request, std::span<const HarnessDescriptor* const> candidates,
    const fs::path& cwd, const BinaryMap& overrides, const BinaryMap& configured,
    const MockRunOptions& options) {
  if (!request.mock_rules && !request.spy_file) return std::optional<PreparedMockRun>();
  auto rules = BASE_TRY(read_mock_rules(request));
  // Every candidate is checked before anything is written, including one whose binary later turns
  // out not to be installed. One unsupported candidate therefore refuses the whole run with
  // nothing to undo.
  for (const HarnessDescriptor* descriptor : candidates) {
    BASE_TRY_VOID(check_capabilities(*descriptor, rules.rules));
  }
  const HookCommandPaths hook_paths = BASE_TRY(hook_command_paths(request, options));

  const WarningSink warn = options.warn ? options.warn : WarningSink(warn_to_stderr);
  // From here on `run` owns every change made to disk, and its destructor undoes them on any early
  // exit.
  PreparedMockRun run(warn);
  run.setup_.spy_file = hook_paths.spy;
  run.setup_.rules_document = std::move(rules.document);
  const auto project = absolutize(cwd);
  // If the directory cannot be made absolute, it is used as given rather than failing the run.
  const fs::path project_dir = project ? *project : cwd;
  for (const HarnessDescriptor* descriptor : candidates) {
    const std::string id(descriptor->id);
    const BinaryResolution binary =
        options.env ? find_on_path(*descriptor, id, overrides, configured, options.env)
                    : find_on_path(*descriptor, id, overrides, configured);
    // A harness that is not installed is passed over, so no project file is edited for it. If none
    // is found, the result is still a prepared run, just without hook arguments.
    if (!binary.found) continue;
    // Built for each harness because the command carries its id; the executable, rules and spy
    // paths are the same for all.
    const std::string command =
        format_mock_hook_command(hook_paths.executable, id, hook_paths.rules, hook_paths.spy);
    if (auto switched = run.switch_on_hook(*descriptor, command, project_dir, options); !switched) {
      // Also undoes the hooks of candidates switched on earlier in the loop, so a failed
      // preparation leaves none of them behind.
      run.restore();
      return std::unexpected(std::move(switched.error()));
    }
  }
  // Moving leaves the local `run` marked as restored, so its destructor does nothing and the hooks
  // stay on until the caller restores or drops the returned object.
  return std::optional<PreparedMockRun>(std::move(run));
}

}  // namespace bridlewick
