// The judging layer's validation of a two-party member, run by `validate` (and before a detached
// run) on the configuration composed for the member, so that a configuration its engine would
// refuse is reported with the graph rather than when the member starts.
#include "app/graph/judge_member_check.hpp"

#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "app/judge_member/judge_member_config.hpp"
#include "app/member_config/join_normalized.hpp"
#include "base/fs/file_read.hpp"
#include "base/fs/os_error.hpp"
#include "base/proc/program_lookup.hpp"
#include "base/text/quote.hpp"
#include "judge/posture/config_validation.hpp"
#include "judge/posture/judge_environment.hpp"

namespace tessaloom {
namespace {

// The judge-side lookups see the snapshot the program took, not the live environment.
vantorel::JudgeEnvironment judge_environment(const EnvSnapshot& env) {
  vantorel::JudgeEnvironment judge = vantorel::live_judge_environment();
  judge.driver.env = [&env](std::string_view name) -> std::optional<std::string> {
    auto value = env.get(name);
    if (!value) return std::nullopt;
    return std::string(*value);
  };
  return judge;
}

// A relative `skill` names a directory beside the document that wrote it: the base
// configuration when it was read from this machine, else the composed file itself.
void rebase_skill(vantorel::Config& config, const std::optional<std::string>& base_dir,
                  const std::filesystem::path& config_file) {
  if (!config.skill) return;
  const std::string skill = config.skill->string();
  const std::string config_dir = config_file.parent_path().string();
  const std::optional<std::string_view> dir =
      base_dir ? std::optional<std::string_view>(*base_dir)
               : (config_dir.empty() ? std::nullopt : std::optional<std::string_view>(config_dir));
  config.skill = join_normalized(dir, skill);
}

}  // namespace

AppResult<void> check_judge_member_config(const VantorelMember& member,
                                          const MemberConfigRequest& request, RefCache& cache,
                                          const EnvSnapshot& env, const EnvView& view) {
  const std::filesystem::path config_file = request.member_dir / "vantorel.yaml";
  auto text = base::read_file_utf8(config_file);
  if (!text) {
    return std::unexpected(AppError::config(
        fmt::format("cannot read {}: {}", base::path_text(config_file), text.error().text)));
  }
  auto config = vantorel::parse_judge_config(*text);
  if (!config) return std::unexpected(AppError::config(vantorel::fmt_engine_error(config.error())));

  // The base document was read while composing, so this finds it in the cache.
  auto base_doc = resolve_named_ref(cache, member.base_config, request.base_dir);
  if (!base_doc) return std::unexpected(AppError::config(std::move(base_doc.error())));
  rebase_skill(*config, (*base_doc)->dir, config_file);

  if (auto laid = lay_member_overrides(*config, view, member.task ? member.task : request.task);
      !laid) {
    return std::unexpected(AppError::config(std::move(laid.error())));
  }
  auto resolved = vantorel::validate_judge_config(std::move(*config), judge_environment(env));
  if (!resolved) {
    return std::unexpected(AppError::config(vantorel::fmt_engine_error(resolved.error())));
  }
  return {};
}

AppResult<void> check_judge_commands(const VantorelMember& member, const EnvView& env) {
  const auto path = env.find("PATH");
  const std::optional<std::string_view> path_list =
      path == env.end() ? std::nullopt : std::optional<std::string_view>(path->second);
  for (std::size_t i = 0; i < member.judge.size(); ++i) {
    const auto* judge = std::get_if<JudgeCommand>(&member.judge[i]);
    if (judge == nullptr || judge->command.empty()) continue;
    const std::string& program = judge->command.front();
    if (auto found = base::find_program(program, path_list); !found) {
      return std::unexpected(AppError::config(fmt::format(
          "judge entry {}: {} cannot be run: {} — a command judge's program is read against the "
          "directory the run starts in when it holds a \"/\", else looked up on PATH",
          i + 1, base::quote_debug_text(program), found.error().text)));
    }
  }
  return {};
}

}  // namespace tessaloom
