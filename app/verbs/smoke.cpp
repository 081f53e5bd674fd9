// The `smoke` subcommand: the directory (claimed and kept, or given), the git work tree the
// harness expects, the probe, and the lines of a pass.
#include "app/verbs/smoke.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <optional>

#include "app/paths/program_paths.hpp"
#include "app/paths/scratch_claim.hpp"
#include "base/fs/absolute_dir.hpp"
#include "base/fs/os_error.hpp"
#include "base/proc/child_process.hpp"
#include "base/text/utf8.hpp"

namespace tessaloom {
namespace {

// The probe's child works in the directory and is told it once more as `--cwd`, which it resolves
// from inside it, so a relative text would name a directory below the one meant: it is named
// absolutely once, before either use.
AppResult<std::filesystem::path> absolute_smoke_dir(const std::filesystem::path& given) {
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(given, ec);
  if (ec) {
    return std::unexpected(
        AppError::config(fmt::format("cannot resolve {} against the current directory: {}",
                                     base::path_text(given), base::os_error_text(ec.value()))));
  }
  return base::absolute_dir(absolute);
}

AppResult<void> create_smoke_dir(const std::filesystem::path& dir, const std::string& dir_text) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // 0777 before the umask
  if (ec) {
    return std::unexpected(AppError::config(
        fmt::format("cannot create {}: {}", dir_text, base::os_error_text(ec.value()))));
  }
  return {};
}

// Makes sure the directory lies inside a git work tree, initialising one in it when it does not.
AppResult<void> ensure_work_tree(const std::filesystem::path& dir, const std::string& dir_text) {
  base::ChildSpec check;
  check.program = "git";
  check.args = {"rev-parse", "--is-inside-work-tree"};
  check.cwd = dir;
  auto checked = base::run_captured(std::move(check));
  if (!checked) {
    return std::unexpected(AppError::config(
        fmt::format("cannot inspect {} with git: {}", dir_text, checked.error().text)));
  }
  if (checked->status.exited_with(0) && checked->stdout_bytes == "true\n") return {};

  base::ChildSpec init;
  init.program = "git";
  // After "--" the directory is never read as an option, whatever it starts with.
  init.args = {"init", "--quiet", "--", dir_text};
  auto initialised = base::run_captured(std::move(init));
  if (!initialised) {
    return std::unexpected(AppError::config(fmt::format(
        "cannot initialize {} as a git repository: {}", dir_text, initialised.error().text)));
  }
  if (!initialised->status.exited_with(0)) {
    return std::unexpected(AppError::config(
        fmt::format("cannot initialize {} as a git repository: {}", dir_text,
                    base::trim_white_space(base::utf8_lossy(initialised->stderr_bytes)))));
  }
  return {};
}

}  // namespace

AppResult<std::uint32_t> run_smoke_command(const EnvSnapshot& env, const SmokeArgs& args,
                                           std::ostream& out, const SmokePause& pause) {
  // Held to the end of the command, whatever happens; the directory outlives it for a later
  // sweep.
  std::optional<ScratchClaim> claim;
  std::filesystem::path dir;
  if (args.dir) {
    dir = BASE_TRY(absolute_smoke_dir(*args.dir));
  } else {
    claim.emplace(BASE_TRY(claim_scratch_dir(env, "smoke")));
    claim->keep = true;
    dir = claim->path;
  }
  const std::string dir_text = base::path_text(dir);
  BASE_TRY_VOID(create_smoke_dir(dir, dir_text));
  BASE_TRY_VOID(ensure_work_tree(dir, dir_text));

  const std::string program = resolve_harness_program(env);
  const SmokePass pass = BASE_TRY(smoke_with_retry(program, dir_text, pause));
  for (const auto& entry : pass.fell_through) {
    out << fmt::format("smoke: fell through {} ({}); the chain handed the turn on\n", entry.harness,
                       smoke_failure_kind_word(entry.kind));
  }
  if (pass.attempts == 1) {
    out << fmt::format("smoke: passed via {}\n", pass.ran);
  } else {
    out << fmt::format("smoke: passed via {} after {} attempts\n", pass.ran, pass.attempts);
  }
  out.flush();
  return 0u;
}

VerbResult smoke_verb(const SmokeArgs& args, const VerbContext& context) {
  return run_smoke_command(context.env, args, context.out);
}

}  // namespace tessaloom
