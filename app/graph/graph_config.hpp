#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/event/filter.hpp"
#include "base/json/json.hpp"
#include "base/json/json_writer.hpp"

namespace tessaloom {

// A free settings mapping handed to judges, held in ascending byte order of its keys; values
// stay exactly as the document wrote them, null included.
using SettingsMap = std::map<std::string, base::Json>;

// The worker side of a two-party member.
struct AgentSide {
  std::string bridlewick_config;
  std::optional<std::string> model;
  bool stream = true;
};

// A judge that runs turns through the harness driver.
struct JudgeHarness {
  std::string bridlewick_config;
  std::optional<std::string> model;
  std::optional<std::string> label;
  SettingsMap settings;
};

enum class LlmlintKind { llmlint };

// A judge that runs the llmlint linter.
struct JudgeLlmlint {
  LlmlintKind kind = LlmlintKind::llmlint;
  std::optional<std::filesystem::path> config;
  std::optional<std::string> bin;
  std::optional<std::string> diff_base;
  std::vector<std::string> args;
  std::optional<std::string> label;
  SettingsMap settings;
};

// A judge served by an external command (argv, program first).
struct JudgeCommand {
  std::vector<std::string> command;
  std::optional<std::string> label;
  SettingsMap settings;
};

using JudgeSide = std::variant<JudgeHarness, JudgeLlmlint, JudgeCommand>;

// When a member's clock fires, in seconds.
struct Schedule {
  std::uint64_t every = 0;
  std::optional<std::uint64_t> start_after;
  bool resettable = false;
};

// One command run before a single-agent member's turn.
struct PreTurn {
  std::vector<std::string> command;
  std::optional<std::string> label;
  std::optional<std::uint64_t> timeout;
};

// The root key `events`: present with or without a filter.
struct Events {
  std::optional<Filter> filter;
};

// A two-party member: a worker side and its judges.
struct VantorelMember {
  std::string base_config;
  std::optional<std::string> persona;
  std::optional<std::string> task;
  AgentSide agent;
  std::vector<JudgeSide> judge;
  SettingsMap judge_settings;
  std::string mode;
  std::optional<std::uint32_t> max_turns;
  std::optional<std::filesystem::path> dir;
  std::optional<Schedule> schedule;
  std::optional<bool> background;
  std::vector<std::string> deps;
};

// A single-agent member run as harness turns.
struct BridlewickMember {
  std::string bridlewick_config;
  std::optional<std::string> persona;
  std::optional<std::string> task;
  std::optional<std::filesystem::path> dir;
  std::optional<Schedule> schedule;
  std::optional<bool> background;
  std::vector<PreTurn> pre_turn;
  std::vector<std::string> deps;
};

using Member = std::variant<VantorelMember, BridlewickMember>;

// A typed graph document. `members` iterates in ascending byte order of the names.
struct GraphConfig {
  std::uint32_t version = 0;
  std::string name;
  std::map<std::string, std::string> env;
  std::optional<std::filesystem::path> personas;
  std::optional<Events> events;
  std::map<std::string, Member> members;
};

// The fields both kinds of member share.
inline const std::vector<std::string>& member_deps(const Member& member) {
  return std::visit([](const auto& m) -> const std::vector<std::string>& { return m.deps; },
                    member);
}
inline const std::optional<Schedule>& member_schedule(const Member& member) {
  return std::visit([](const auto& m) -> const std::optional<Schedule>& { return m.schedule; },
                    member);
}
inline std::optional<bool> member_background(const Member& member) {
  return std::visit([](const auto& m) { return m.background; }, member);
}
inline const std::optional<std::filesystem::path>& member_dir(const Member& member) {
  return std::visit(
      [](const auto& m) -> const std::optional<std::filesystem::path>& { return m.dir; }, member);
}

}  // namespace tessaloom
