#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/event/emitter.hpp"
#include "app/event/labels.hpp"
#include "app/event/payloads.hpp"
#include "app/graph/graph_config.hpp"
#include "app/member_config/member_configs.hpp"
#include "app/run/run_env.hpp"

namespace tessaloom {

// Which engine runs a member.
enum class EngineKind { Judge, Harness };

// What a member's engine is started with: the configuration file it reads and the directory
// its turns work in.
struct EngineSettings {
  std::filesystem::path config_file;
  std::filesystem::path worktree;
};

// One member's launch specification, kept by the run by member name and shared read-only by
// every thread that starts the member.
struct MemberLaunch {
  EngineKind engine = EngineKind::Harness;
  EngineSettings settings;
  std::optional<std::string> persona;
  std::filesystem::path member_dir;
  MemberConfigs configs;  // everything the configuration step produced, for the engines
  // The environment the member sees (the run's snapshot with the graph's `env` laid over it),
  // read by engines in place of the live process environment; empty when none was given.
  std::shared_ptr<const EnvView> env;
  // The member depends on a scheduled member, directly or through others, and so is launched
  // again after each of its firings: each launch keeps its report under its own number.
  bool relaunched = false;
};

using MemberLaunches = std::map<std::string, MemberLaunch>;

// The launch of a member whose configuration files `configs` were written for `request`.
MemberLaunch member_launch_from(const Member& member, const MemberConfigRequest& request,
                                MemberConfigs configs);

// The member-started runner of a launch: engine "vantorel" or "bridlewick", its configuration
// file and worktree as text, no start_after.
RunnerDescription describe_member_runner(EngineKind engine, const EngineSettings& settings);

// The labels of one member's events: run id, member name and persona, nothing else.
Labels member_labels(std::string_view run_id, std::string_view member,
                     const std::optional<std::string>& persona);

// Whether a run of the member is its last: it runs once (neither a harness member on a clock,
// which fires again, nor a member launched again after each firing of one it depends on).
bool run_ends_member(const MemberLaunch& launch);

// The member's own emitter: the run's emitter scoped with member_labels of the launch. For a
// member whose run is its last, the event that tells its end first leaves its `ended` file.
EventEmitter member_emitter(const EventEmitter& run_emitter, std::string_view member,
                            const MemberLaunch& launch);

}  // namespace tessaloom
