#pragma once

// A judge member's conversation plan as it runs: its composed configuration file with the
// `VANTOREL_*` overrides and the member's task laid over it, validated, and the spawn hook that
// gives the worker's turns their configuration and marks every child with the member directory.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "app/member_config/launch_records.hpp"
#include "app/run/run_env.hpp"
#include "base/proc/spawn_hook.hpp"
#include "judge/config/config_overrides.hpp"
#include "judge/conversation/conversation_plan.hpp"

namespace tessaloom {

// The overrides a judge member's environment sets, read in a fixed order; the first refused
// value ends the reading with its text. Unset and empty variables count as absent.
std::expected<vantorel::ConfigOverrides, std::string> read_judge_overrides(const EnvView& env);

// Lays over a member's judging configuration what its run lays over it: the overrides `env`
// sets (what the member's processes see: the graph's `env` over the environment), then the
// member's task, which always wins. The refusal of an override is the text the member would end
// unstartable with.
std::expected<void, std::string> lay_member_overrides(vantorel::Config& config, const EnvView& env,
                                                      const std::optional<std::string>& task);

// The member's validated plan: the file read and parsed, a relative `skill` rebased onto the
// file's directory, the environment's overrides, the member's task (always last), validation,
// and the default skill's "." path replaced by the member's working directory. The plan's spawn
// hook and note inbox are left for the engine. Fails with the text the member ends unstartable
// with.
std::expected<vantorel::ConversationPlan, std::string> load_judge_member_config(
    const JudgeLaunch& launch, const EnvView& env);

// The judge member's hook around every child the judging layer starts for it: a worker's turn
// (the one child that works for the worker side) gets "--config" and the worker's driver
// configuration as its last arguments; every child is marked with the member directory so the
// liveness rules and a condemnation find it; and a child still running is ended once the run's
// or the member's stop file stands, so that no child the marking cannot find, nor anything it
// left holding its output, keeps the member from ending. The same stop ends at once the wait
// after a lost worker turn, so a cancel never waits out a rate limit. A condemnation (the member's
// stop flag) is left to the watch, which tears down and counts the member's processes itself. Holds
// only constant data, so any number of threads may call it at once.
//
// Unlike the harness member's hook it lets a child start while a stop file stands. A judge
// member's cancel takes effect at a turn boundary: the observer looks for the stop files as each
// turn starts, before that turn's first child, and ends the conversation there as cancelled; a
// child refused at its start would instead end the member on its provider's error.
class JudgeSpawnHook final : public base::SpawnHook {
 public:
  JudgeSpawnHook(std::filesystem::path worker_config, std::filesystem::path member_dir)
      : worker_config_(std::move(worker_config)), member_dir_(std::move(member_dir)) {}

  base::FsResult<void> prepare(base::ChildSpec& command,
                               const base::SpawnContext& context) override;
  // The member directory as text, kept with the child's record.
  base::FsResult<std::optional<std::string>> group(const base::ChildProcess& child,
                                                   const base::SpawnContext& context) override;
  bool stop_requested() override;

 private:
  std::filesystem::path worker_config_;
  std::filesystem::path member_dir_;
};

}  // namespace tessaloom
