// Preparing a judge member's conversation plan from its composed configuration and environment,
// and its spawn hook.
#include "app/judge_member/judge_member_config.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <functional>
#include <string_view>

#include "app/member_config/join_normalized.hpp"
#include "app/runstore/signals.hpp"
#include "app/scratch/scratch_process.hpp"
#include "base/error/try.hpp"
#include "base/fs/absolute_dir.hpp"
#include "base/fs/file_read.hpp"
#include "base/text/utf8.hpp"
#include "judge/config/judge_config.hpp"
#include "judge/config/provider_kind.hpp"
#include "judge/error/engine_error.hpp"
#include "judge/posture/config_validation.hpp"

namespace tessaloom {
namespace {

using vantorel::ConfigOverrides;

// A composed configuration is a small document of our own; anything near this is not one.
constexpr std::size_t kConfigFileLimit = 16 * 1024 * 1024;

// The value of a variable that counts as set: present and not empty.
std::optional<std::string_view> present(const EnvView& env, std::string_view name) {
  const auto found = env.find(name);
  if (found == env.end() || found->second.empty()) return std::nullopt;
  // Refers to the text held by `env` rather than a copy, so it must not outlive it.
  return std::string_view(found->second);
}

// Folds only "A" to "Z", by adding 32 ("S" is 83, "s" is 115), so the result does not depend on
// the locale; any other byte must match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// An optional "+" and one or more decimal digits, within 32 bits.
std::optional<std::uint32_t> parse_turn_count(std::string_view value) {
  std::string_view digits = value;
  // std::from_chars takes no leading "+", so it is removed by hand, and only once: "+12" gives 12,
  // while "+" and "++1" are refused.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t out = 0;
  // The digits are already checked, so what can still fail is the range: 4294967295 is read,
  // 4294967296 is refused rather than wrapped.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return out;
}

using OverrideReader =
    std::function<std::expected<void, std::string>(std::string_view value, ConfigOverrides&)>;

// One overriding variable and how its value fills the overrides; rows are read in this order.
struct OverrideRow {
  // The variable's name as it is looked up in the environment; a row whose variable is unset or
  // empty is skipped, so `read` does not see an empty value.
  std::string_view name;
  OverrideReader read;
};

// Makes a reader for a plain text field. The pointer to member is captured by value, so one
// function serves each such row; the text is copied as it stands and never refused.
OverrideReader text_into(std::optional<std::string> ConfigOverrides::*field) {
  return [field](std::string_view value, ConfigOverrides& out) -> std::expected<void, std::string> {
    out.*field = std::string(value);
    return {};
  };
}

// The order decides which refusal is reported: with both VANTOREL_MAX_TURNS and VANTOREL_PROVIDER
// bad, only the first is named. The table is built once, on the first call, and is constant from
// then on.
const std::array<OverrideRow, 10>& override_rows() {
  static const std::array<OverrideRow, 10> rows = {{
      {"VANTOREL_MAX_TURNS",
       [](std::string_view value, ConfigOverrides& out) -> std::expected<void, std::string> {
         const auto turns = parse_turn_count(value);
         if (!turns) {
           return std::unexpected(
               fmt::format("VANTOREL_MAX_TURNS must be a non-negative integer, got `{}`", value));
         }
         out.max_turns = *turns;
         return {};
       }},
      {"VANTOREL_PROVIDER",
       [](std::string_view value, ConfigOverrides& out) -> std::expected<void, std::string> {
         for (std::size_t i = 0; i < vantorel::kProviderKindNames.size(); ++i) {
           if (equals_ignoring_ascii_case(value, vantorel::kProviderKindNames[i])) {
             // The index of the name is the enumerator's value, so kProviderKindNames must list
             // the names in the order of ProviderKind.
             out.provider = static_cast<vantorel::ProviderKind>(i);
             return {};
           }
         }
         return std::unexpected(fmt::format(
             "VANTOREL_PROVIDER must be `bridlewick`, `command`, or `split`, got `{}`", value));
       }},
      {"VANTOREL_JUDGE_CONFIG", text_into(&ConfigOverrides::judge_config)},
      {"VANTOREL_SKILL",
       [](std::string_view value, ConfigOverrides& out) -> std::expected<void, std::string> {
         // Kept as given: the configuration's own skill is rebased before the overrides are laid,
         // so a relative path from here is not joined to the configuration file's directory.
         out.skill = std::filesystem::path(std::string(value));
         return {};
       }},
      {"VANTOREL_SYSTEM_PROMPT", text_into(&ConfigOverrides::system_prompt)},
      {"VANTOREL_TASK", text_into(&ConfigOverrides::task)},
      {"VANTOREL_PERSONA", text_into(&ConfigOverrides::persona)},
      {"VANTOREL_DONE_WHEN", text_into(&ConfigOverrides::done_when)},
      {"VANTOREL_ARTIFACTS",
       [](std::string_view value, ConfigOverrides& out) -> std::expected<void, std::string> {
         std::vector<std::string> paths;
         std::size_t start = 0;
         // The bound includes size() so that an empty rest ends the loop normally; min() turns a
         // missing ":" into the end of the text. Empty pieces are skipped: "a::b:" gives "a" and
         // "b".
         while (start <= value.size()) {
           const std::size_t end = std::min(value.find(':', start), value.size());
           if (end > start) paths.emplace_back(value.substr(start, end - start));
           start = end + 1;
         }
         // Assigned even when no piece was found, so a value of ":" sets an empty list, unlike an
         // unset variable, which leaves the field absent.
         out.artifacts = std::move(paths);
         return {};
       }},
      {"VANTOREL_SESSION", text_into(&ConfigOverrides::session)},
  }};
  return rows;
}

}  // namespace

// Collects all rows into one set before anything is applied, so a refused value yields no partial
// overrides.
std::expected<ConfigOverrides, std::string> read_judge_overrides(const EnvView& env) {
  ConfigOverrides overrides;
  for (const OverrideRow& row : override_rows()) {
    const auto value = present(env, row.name);
    if (!value) continue;
    BASE_TRY_VOID(row.read(*value, overrides));
  }
  return overrides;
}

std::expected<void, std::string> lay_member_overrides(vantorel::Config& config, const EnvView& env,
                                                      const std::optional<std::string>& task) {
  // Read in full before `config` is touched, so a refusal leaves the configuration as it was.
  const ConfigOverrides overrides = BASE_TRY(read_judge_overrides(env));
  vantorel::apply_config_overrides(config, overrides);
  // A second layer holding nothing but the task. Applied after the environment's, it takes
  // precedence over VANTOREL_TASK.
  ConfigOverrides member_task;
  member_task.task = task;
  vantorel::apply_config_overrides(config, member_task);
  return {};
}

std::expected<vantorel::ConversationPlan, std::string> load_judge_member_config(
    const JudgeLaunch& launch, const EnvView& env) {
  auto bytes = base::read_file_limited(launch.config_file, kConfigFileLimit);
  // Text that is not UTF-8 is turned into a read error, so it ends in the same "cannot read"
  // message as a file that could not be opened, and the parser sees only valid text.
  if (bytes && !base::is_valid_utf8(*bytes)) {
    bytes = std::unexpected(base::FsError::own(base::kNotUtf8Text));
  }
  if (!bytes) {
    return std::unexpected(
        fmt::format("cannot read {}: {}", base::path_text(launch.config_file), bytes.error().text));
  }
  auto config = vantorel::parse_judge_config(*bytes);
  if (!config) return std::unexpected(vantorel::fmt_engine_error(config.error()));

  // Must come before the overrides are laid: only a skill named by the file is relative to the
  // file, and afterwards the two could not be told apart.
  if (config->skill) {
    // A skill is named relative to the file that names it, with ".." folded as well, so the
    // plan and the report show where the skill really is.
    const std::filesystem::path parent = launch.config_file.parent_path();
    // Kept in a named variable because the string_view passed below refers to it and would dangle
    // on a temporary.
    const std::string base_dir = base::path_text(parent);
    const std::filesystem::path joined =
        join_normalized(parent.empty() ? std::nullopt : std::optional<std::string_view>(base_dir),
                        base::path_text(*config->skill));
    // With the file in /runs/m, a skill of "../s" becomes /runs/s. A joined path that is still
    // relative is left as join_normalized gave it.
    config->skill = joined.is_absolute() ? joined.lexically_normal() : joined;
  }
  BASE_TRY_VOID(lay_member_overrides(*config, env, launch.task));

  // Validation runs on the configuration with all layers applied, so an override can both repair
  // and break what the file says. `config` is moved from here on and must not be read again.
  auto resolved = vantorel::validate_judge_config(std::move(*config));
  if (!resolved) return std::unexpected(vantorel::fmt_engine_error(resolved.error()));
  // The default skill works in the member's folder, named absolutely even for a run started
  // without --dir, so the judges, the worker and the published address share one name for it.
  if (resolved->skill.path == ".")
    resolved->skill.path = base::path_text(base::absolute_dir(launch.worktree));
  return vantorel::ConversationPlan{std::move(*resolved), nullptr, std::nullopt};
}

base::FsResult<void> JudgeSpawnHook::prepare(base::ChildSpec& command,
                                             const base::SpawnContext& context) {
  // Only the worker's side takes the worker's configuration; a judge's child keeps its arguments
  // unchanged.
  if (!context.judge_side) {
    command.args.push_back("--config");
    command.args.push_back(base::path_text(worker_config_));
  }
  // Outside the condition, so judge and worker children alike are marked and can be found by the
  // member directory.
  mark_scratch_command(member_dir_, command);
  return {};
}

base::FsResult<std::optional<std::string>> JudgeSpawnHook::group(const base::ChildProcess&,
                                                                 const base::SpawnContext&) {
  // The same value for each child, whatever the process or context, so all of a member's children
  // share one group.
  return std::optional<std::string>(base::path_text(member_dir_));
}

bool JudgeSpawnHook::stop_requested() {
  // Nothing is remembered between calls, which keeps the hook free of changing state shared by
  // threads.
  return member_stop_requested(member_dir_);
}

}  // namespace tessaloom
