#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/graph/graph_config.hpp"
#include "app/member_config/launch_records.hpp"
#include "app/program/app_error.hpp"
#include "app/resolve/ref_cache.hpp"

namespace tessaloom {

// What the caller knows about a member's run besides the member itself.
struct MemberConfigRequest {
  std::optional<std::string> base_dir;  // the graph document's `dir`; absent for a remote graph
  std::optional<std::string> personas;  // the graph's persona catalog, as written
  std::optional<std::string> task;      // the run's task, for members without their own
  std::string dir;                      // the working directory of the run
  std::filesystem::path member_dir;     // receives the member's files
  std::string session;                  // session name for a judge member's configuration
  std::string harness_program;          // the harness driver executable
  bool version_4_or_later = false;
  bool background = false;
};

// Which side of a member's turns a worker configuration serves: the driver reads each with other
// layers around it and checks it against another run.
enum class WorkerSide {
  harness_member,  // a harness member's one turn, in-process
  judge_worker,    // a judge member's worker, through the driver's executable
  harness_judge,   // a harness judge, over the judging layer's judge-side defaults
};

// What the turns a worker configuration serves ask of the driver besides the file, as the member's
// composed files set it: a harness member's whether its turn streams; a judge member's, what its
// provider entry says (`stream` for the worker's turns, `control` for the worker's and the
// supervisor's).
struct WorkerTurns {
  bool stream = false;
  bool control = false;

  bool operator==(const WorkerTurns&) const = default;
};

// A worker configuration written into a member's directory, with the graph's reference it was
// composed from.
struct WorkerConfigFile {
  std::filesystem::path path;
  std::string reference;  // the `bridlewick_config` as the graph writes it
  WorkerSide side = WorkerSide::harness_member;
  WorkerTurns turns;

  bool operator==(const WorkerConfigFile&) const = default;
};

// What composing one member produced: the files written into its directory (the worker
// configurations among them), the references read so far by the load, and the label its persona
// gives its events.
struct MemberConfigs {
  LaunchRecord launch;
  std::vector<std::filesystem::path> files;
  std::vector<WorkerConfigFile> worker_configs;
  std::vector<ResolvedRef> refs;
  std::optional<std::string> persona_label;
};

// Resolves every document the member names through `cache`, checks and merges its persona,
// creates `request.member_dir` and writes the member's configuration files there. Errors are
// configuration errors naming the offending document or key.
AppResult<MemberConfigs> write_member_configs(const Member& member,
                                              const MemberConfigRequest& request, RefCache& cache);

}  // namespace tessaloom
