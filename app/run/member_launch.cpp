// A member's launch: which engine runs it, with which configuration file and worktree, and the
// labels and member-started description of its events.
#include "app/run/member_launch.hpp"

#include "base/fs/os_error.hpp"

namespace tessaloom {

MemberLaunch member_launch_from(const Member& member, const MemberConfigRequest& request,
                                MemberConfigs configs) {
  MemberLaunch launch;
  const bool judge = std::holds_alternative<VantorelMember>(member);
  launch.engine = judge ? EngineKind::Judge : EngineKind::Harness;
  launch.settings.config_file = request.member_dir / (judge ? "vantorel.yaml" : "bridlewick.toml");
  launch.settings.worktree =
      std::visit([](const auto& record) { return record.worktree; }, configs.launch);
  launch.persona = configs.persona_label;
  launch.member_dir = request.member_dir;
  launch.configs = std::move(configs);
  return launch;
}

RunnerDescription describe_member_runner(EngineKind engine, const EngineSettings& settings) {
  RunnerDescription runner;
  runner.engine = engine == EngineKind::Judge ? "vantorel" : "bridlewick";
  runner.config = base::path_text(settings.config_file);
  runner.worktree = base::path_text(settings.worktree);
  return runner;
}

Labels member_labels(std::string_view run_id, std::string_view member,
                     const std::optional<std::string>& persona) {
  Labels labels;
  labels.run_id = std::string(run_id);
  labels.member = std::string(member);
  labels.persona = persona;
  return labels;
}

EventEmitter member_emitter(const EventEmitter& run_emitter, std::string_view member,
                            const MemberLaunch& launch) {
  return scope_emitter_to_member(run_emitter,
                                 member_labels(run_emitter.stream, member, launch.persona));
}

}  // namespace tessaloom
