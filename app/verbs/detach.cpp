// `run --detach`: starts this program again as the run's own process, waits for its record and
// prints where the run's events go.
#include "app/verbs/detach.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <thread>

#include "app/graph/graph_loading.hpp"
#include "app/member_config/member_worktree.hpp"
#include "app/runstore/record_store.hpp"
#include "base/error/try.hpp"
#include "base/fs/os_error.hpp"
#include "base/json/json_writer.hpp"
#include "base/proc/child_process.hpp"

namespace tessaloom {
namespace {

constexpr auto kRecordWait = std::chrono::seconds(10);
constexpr auto kPollInterval = std::chrono::milliseconds(20);

AppResult<std::string> own_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return std::unexpected(AppError::config(
        fmt::format("cannot find this binary: {}", base::os_error_text(ec.value()))));
  }
  return path.string();
}

// The child gets the null device as its three standard streams and a process group of its own,
// so it outlives this process and is out of reach of the terminal's signals. It is released at
// once: never waited for and never killed by this process.
AppResult<pid_t> start_detached(const std::string& program, const std::vector<std::string>& args) {
  base::ChildSpec spec;
  spec.program = program;
  spec.args = args;
  spec.stdin_mode = base::ChildStdio::null;
  spec.stdout_mode = base::ChildStdio::null;
  spec.stderr_mode = base::ChildStdio::null;
  auto child = base::ChildProcess::spawn(spec);
  if (!child) {
    return std::unexpected(AppError::config(fmt::format("cannot detach: {}", child.error().text)));
  }
  return child->release();
}

}  // namespace

std::string write_detach_record(const DetachRecord& record) {
  base::Json out = base::Json::object();
  out["run_id"] = record.run_id;
  out["events_path"] = record.events_path;
  out["pid"] = record.pid;
  return base::to_compact_json(out);
}

std::vector<std::string> detached_child_args(const RunArgs& args) {
  std::vector<std::string> out{"run", args.graph};
  if (args.task) out.insert(out.end(), {"--task", *args.task});
  if (args.task_file) out.insert(out.end(), {"--task-file", args.task_file->string()});
  if (args.dir) out.insert(out.end(), {"--dir", args.dir->string()});
  for (const auto& label : args.label) out.insert(out.end(), {"--label", label});
  for (const auto& set : args.set) out.insert(out.end(), {"--set", set});
  if (args.event_filter) out.insert(out.end(), {"--event-filter", *args.event_filter});
  return out;
}

const Record* find_child_record(const std::vector<Record>& records,
                                const std::vector<std::string>& before, pid_t child) {
  // A run id ends in "-{pid}" of the process that made it; only the child's own run counts,
  // whatever else started in the store meanwhile.
  const std::string suffix = fmt::format("-{}", child);
  for (const auto& record : records) {
    const auto& id = record.run_id.value;
    if (std::find(before.begin(), before.end(), id) != before.end()) continue;
    if (id.ends_with(suffix)) return &record;
  }
  return nullptr;
}

AppResult<std::uint32_t> run_detached(const RunArgs& args, const EnvSnapshot& env,
                                      std::ostream& out) {
  // The arguments are checked as the run checks them, so that a faulty one is refused before
  // anything starts; the child reads them again.
  const auto inputs = BASE_TRY(resolve_run_inputs(args, env));
  const auto graph = BASE_TRY(load_graph(inputs.graph, inputs.sets, false, env, inputs.task,
                                         RunAdditions{inputs.labels, inputs.event_filter}));
  // The child resolves the working directories from the same current directory as this process.
  BASE_TRY_VOID(check_worktrees(graph, inputs.dir));
  const auto& runs_dir = inputs.runs_dir;
  std::vector<std::string> before;
  for (const auto& record : list_runs(runs_dir)) before.push_back(record.run_id.value);

  auto program = BASE_TRY(own_executable());
  auto child = BASE_TRY(start_detached(program, detached_child_args(args)));

  const auto deadline = std::chrono::steady_clock::now() + kRecordWait;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto records = list_runs(runs_dir);
    if (const Record* found = find_child_record(records, before, child)) {
      out << write_detach_record({found->run_id.value, base::path_text(found->events_path),
                                  static_cast<std::uint32_t>(child)})
          << '\n'
          << std::flush;
      return 0u;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return std::unexpected(AppError::config(
      "the detached run did not record itself; check the graph with `tessaloom validate`"));
}

}  // namespace tessaloom
