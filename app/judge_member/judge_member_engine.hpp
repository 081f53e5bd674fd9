#pragma once

// The judge member engine: one `vantorel` member's conversation from its launch to its outcome,
// run as a body of the watched-engine skeleton.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>

#include "app/judge_member/note_spool.hpp"
#include "app/run/member_engine.hpp"
#include "app/run/watch_options.hpp"
#include "judge/provider/provider_factories.hpp"

namespace tessaloom {

// How the judge member engine is built: how its conversation is watched, and the providers it
// runs. Tests shorten the clocks and script the process table; production takes the defaults.
struct JudgeEngineOptions : WatchOptions {
  vantorel::ProviderFactories factories;
};

// Prepares the member's plan (configuration, overrides from the member's environment, task, spawn
// hook), publishes its worker's turn in control.json, runs the conversation on an engine thread
// watched by the liveness rules, and ends the member with its report or death. Never throws; every
// failure is the member's outcome. A member's notes spool goes on answering offers closed once
// the member has ended, until the member is launched again or the run has settled. Each launch of
// a member (a member that depends on a scheduled one is launched after each of its firings) is a
// conversation of its own, its worker's session named with the launch's number from the second on.
class JudgeMemberEngine final : public MemberEngine {
 public:
  explicit JudgeMemberEngine(JudgeEngineOptions options = {});
  EngineOutcome run(const MemberLaunch& launch, const EventEmitter& emitter,
                    const WatchdogTimeouts& timeouts,
                    const std::filesystem::path& member_dir) override;
  void run_settled() override;

 private:
  // The number of this launch of the member whose directory is `member_dir`, from 1.
  std::uint64_t next_launch(const std::filesystem::path& member_dir);

  JudgeEngineOptions options_;
  EndedNotesSpools ended_spools_;
  std::mutex launches_mutex_;
  std::map<std::filesystem::path, std::uint64_t> launches_;  // launches so far, by member_dir
};

}  // namespace tessaloom
