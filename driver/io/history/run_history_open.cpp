// Opening a run's history: the store directory, the project and session names, the pointer file.
#include "driver/io/history/run_history_open.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <set>

#include "driver/domain/names/session_name.hpp"
#include "driver/domain/time/utc_instant.hpp"
#include "driver/io/history/history_files.hpp"
#include "base/error/try.hpp"

namespace bridlewick {
namespace {

// Session stems handed out in this process. Two runs of one process in the same second with
// the same name would otherwise share one session file.
std::string claim_session_stem(const std::string& stem) {
  // The mutex and the set live as long as the process, and a claimed stem is never given back, so
  // a finished run's stem is not reused either.
  static std::mutex mutex;
  static std::set<std::string> claimed;
  std::lock_guard lock(mutex);
  std::string candidate = stem;
  // The insert is both the test and the claim. Asked three times for "a", this gives "a", "a-2"
  // and "a-3"; the number is put on the original stem each time, not on the last candidate.
  for (unsigned n = 2; !claimed.insert(candidate).second; ++n) {
    candidate = fmt::format("{}-{}", stem, n);
  }
  return candidate;
}

base::FsResult<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  std::error_code ec;
  // Resolving needs a path that exists, so a missing directory comes back as an error. The error
  // code overload reports it without throwing.
  auto resolved = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(base::FsError::from_errno(ec.value()));
  return resolved;
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // Copied, because a later change to the environment may invalidate the pointer getenv returned.
  // A variable set to nothing gives an empty string, not none.
  return std::string(value);
}

std::optional<std::filesystem::path> default_history_dir(
    const std::optional<std::string>& override_dir, const EnvLookup& env) {
  if (override_dir && !override_dir->empty()) return std::filesystem::path(*override_dir);
  if (auto state = env("XDG_STATE_HOME"); state && !state->empty()) {
    return std::filesystem::path(*state) / "bridlewick" / "history";
  }
  if (auto home = env("HOME"); home && !home->empty()) {
    return std::filesystem::path(*home) / ".local" / "state" / "bridlewick" / "history";
  }
  return std::nullopt;
}

base::FsResult<std::unique_ptr<RunHistory>> prepare_history_session(
    const std::filesystem::path& store_dir, const std::filesystem::path& working_dir,
    const std::string& name, const HistoryLabels& labels) {
  auto history = std::make_unique<RunHistory>();
  auto slug = slugify(name);
  if (!slug) return std::unexpected(base::FsError::own(std::move(slug.error())));
  history->name = std::move(*slug);
  // Symbolic links are resolved, so a project reached by two routes gets the same slug and its
  // sessions land in one directory.
  auto project = BASE_TRY(canonical_path(working_dir));
  history->project = base::path_text(project);
  history->project_slug = project_slug(history->project);
  // The process id keeps apart processes that start in the same second with the same name; the
  // claim does so for runs within this process.
  history->session = claim_session_stem(
      fmt::format("{}-{}-{}", history->name, session_stamp(wall_clock_seconds()), ::getpid()));
  // The slug is checked before anything is created below the store.
  auto session_path = history_file_path(history->project_slug, history->session);
  if (!session_path) {
    return std::unexpected(
        base::FsError::own(fmt::format("`{}/{}` cannot name a session file in the store",
                                       history->project_slug, history->session)));
  }
  // Created before it is resolved, as canonical_path fails on a directory that does not exist yet.
  BASE_TRY_VOID(create_private_dirs(store_dir));
  auto store = BASE_TRY(canonical_path(store_dir));
  history->store_dir = store;
  const std::filesystem::path project_dir = history->store_dir / history->project_slug;
  BASE_TRY_VOID(create_private_dirs(project_dir));
  history->session_file = project_dir / fmt::format("{}.{}", history->session, "jsonl");
  history->session_path = std::move(*session_path);
  history->labels = labels;
  return history;
}

// Labels are parsed before the dry run and enabled checks, so a malformed one fails the request
// even when no history would be kept.
DriverResult<std::unique_ptr<RunHistory>> open_history_for_run(
    const HistoryRequest& request, const FileConfig& config,
    const std::filesystem::path& working_dir, const std::optional<std::string>& first_prompt,
    const WarningSink& warn, const EnvLookup& env) {
  HistoryLabels request_labels;
  for (const auto& text : request.history_labels) {
    auto label = parse_history_label(text);
    if (!label)
      return std::unexpected(DriverError(driver_errors::HistoryLabelInvalid{label.error()}));
    // A key given twice keeps its last value.
    request_labels[label->first] = label->second;
  }
  HistoryLabels labels = config.history_labels.value_or(HistoryLabels{});
  // Request labels win key by key: {A: 1, B: 2} in the config and A=3 in the request give {A: 3,
  // B: 2}.
  for (auto& [key, value] : request_labels) labels[key] = value;

  if (request.dry_run) return nullptr;
  // An explicit false in the request turns off history that the config enables; with neither set,
  // it is off.
  const bool enabled = request.history ? *request.history : config.history.value_or(false);
  if (!enabled) return nullptr;

  std::optional<std::string> override_dir;
  // A directory in the request displaces the configured one even when empty, and
  // default_history_dir then goes on to the environment.
  if (request.history_dir) {
    override_dir = request.history_dir->native();
  } else if (config.history_dir) {
    override_dir = *config.history_dir;
  }
  const auto store = default_history_dir(override_dir, env);
  if (!store) {
    warn(
        "bridlewick: warning: history is enabled but no history directory could be resolved "
        "(pass --history-dir, set `history_dir`, or BRIDLEWICK_HISTORY_DIR); skipping history "
        "for this run");
    return nullptr;
  }

  const std::string name =
      request.history_name ? *request.history_name : name_from_prompt(first_prompt.value_or(""));
  std::optional<std::string> pointer =
      request.history_pointer_file ? request.history_pointer_file : config.history_pointer_file;
  // An empty path means no pointer file. As the request is looked at first, an empty value there
  // switches off the one in the config.
  if (pointer && pointer->empty()) pointer.reset();

  auto history = prepare_history_session(*store, working_dir, name, labels);
  if (!history) {
    warn(fmt::format(
        "bridlewick: warning: could not open a history file under `{}`: {}; skipping history "
        "for this run",
        base::path_text(*store), history.error().text));
    return nullptr;
  }
  if (pointer) (*history)->pointer_file = std::filesystem::path(*pointer);
  (*history)->warn = warn;
  // The move is needed because the pointer sits inside the result object and a unique_ptr cannot
  // be copied out.
  return std::move(*history);
}

}  // namespace bridlewick
