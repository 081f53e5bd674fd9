// A member's launch: which engine runs it, with which configuration file and worktree, and the
// labels and member-started description of its events.
#include "app/run/member_launch.hpp"

#include "app/run/engine_outcome.hpp"
#include "base/fs/os_error.hpp"

namespace tessaloom {

// Turns a member's record and its written configuration into a launch, then derives from that
// launch the runner description, the labels and the emitter for its events. The launch comes back
// with `env` empty and `relaunched` false; `relaunched` has to be set before member_emitter is
// called, because that is when run_ends_member reads it.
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
  // Moved last: the worktree and persona label above are read from `configs`.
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

bool run_ends_member(const MemberLaunch& launch) {
  if (launch.relaunched) return false;
  const auto* harness = std::get_if<HarnessLaunch>(&launch.configs.launch);
  // A null `harness` means the launch holds another alternative, which has no schedule to fire it
  // again.
  return harness == nullptr || !harness->scheduled;
}

EventEmitter member_emitter(const EventEmitter& run_emitter, std::string_view member,
                            const MemberLaunch& launch) {
  // The run emitter's stream name serves as the run id in the labels.
  EventEmitter emitter = scope_emitter_to_member(
      run_emitter, member_labels(run_emitter.stream, member, launch.persona));
  if (run_ends_member(launch)) {
    // The hook copies `member_dir`, so it stays valid after `launch` is gone. A scheduled or
    // relaunched member gets no hook here.
    emitter.before_member_end =
        std::make_shared<const std::function<void(EventKind, const base::Json&)>>(
            [member_dir = launch.member_dir](EventKind kind, const base::Json& payload) {
              note_member_ended(member_dir, kind, payload);
            });
  }
  return emitter;
}

}  // namespace tessaloom
