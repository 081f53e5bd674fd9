#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessaloom {

// One `pre_turn` command of a harness member, resolved for launch: run directly (no shell) in
// the member's worktree, given `timeout` to finish.
struct PreTurnCommand {
  std::string label;  // the graph's label, else the program
  std::string program;
  std::vector<std::string> args;
  std::chrono::seconds timeout{30};

  bool operator==(const PreTurnCommand&) const = default;
};

// What a harness member's engine is started with.
struct HarnessLaunch {
  std::filesystem::path config_file;  // the member's bridlewick.toml
  std::filesystem::path worktree;
  std::string task;
  std::vector<PreTurnCommand> pre_turn;
  bool no_stream = false;  // the member's run does not stream its events
  bool scheduled = false;  // the member fires on a clock: each firing keeps a report of its own

  bool operator==(const HarnessLaunch&) const = default;
};

// A two-party member's clock, as its engine needs it.
struct JudgeSchedule {
  std::uint64_t every = 0;
  bool resettable = false;
  bool background = false;

  bool operator==(const JudgeSchedule&) const = default;
};

// What a two-party member's engine is started with.
struct JudgeLaunch {
  std::filesystem::path config_file;  // the member's vantorel.yaml
  std::string task;
  std::filesystem::path worktree;
  std::filesystem::path agent_config_file;  // the worker side's bridlewick.toml
  std::string session;
  std::optional<JudgeSchedule> schedule;

  bool operator==(const JudgeLaunch&) const = default;
};

using LaunchRecord = std::variant<HarnessLaunch, JudgeLaunch>;

}  // namespace tessaloom
