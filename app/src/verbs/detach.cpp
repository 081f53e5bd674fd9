/*
 * Starts a graph run in a background process and tells the caller where to follow it. run_detached
 * first checks the arguments in this process, so that mistakes are reported directly, then starts
 * this same executable again with an equivalent `run` command line. It then polls the run store
 * until the child's record appears. The run ids listed before the start and the child's pid
 * together pick out that record, and one compact JSON line describing it is printed.
 */
#include "verbs/detach.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <thread>

#include "event/event_filter_arg.hpp"
#include "fs/os_error.hpp"
#include "graph/graph_loading.hpp"
#include "graph/graph_overrides.hpp"
#include "json/json_writer.hpp"
#include "paths/program_paths.hpp"
#include "paths/task_text.hpp"
#include "run/record_store.hpp"

extern char** environ;

namespace tessaloom {
namespace {

constexpr auto kRecordWait = std::chrono::seconds(10);
constexpr auto kPollInterval = std::chrono::milliseconds(20);

// Follows the kernel's link to the running binary, so the result does not depend on argv[0] or
// PATH.
AppResult<std::string> own_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return std::unexpected(AppError::config(
        fmt::format("cannot find this binary: {}", base::os_error_text(ec.value()))));
  }
  return path.string();
}

// The child gets the null device as its three standard streams and a session of its own, so it
// outlives this process and the terminal it was started from; it is never waited for.
AppResult<pid_t> start_detached(const std::string& program, const std::vector<std::string>& args) {
  // The array borrows its pointers from `program` and `args`, so both must stay unchanged until
  // posix_spawn returns. The two extra slots hold the program name in front and the null pointer
  // that ends the array.
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  auto failed = [](int err) {
    return std::unexpected(
        AppError::config(fmt::format("cannot detach: {}", base::os_error_text(err))));
  };
  posix_spawn_file_actions_t actions;
  // The posix_spawn family returns the error number instead of setting errno, so the returned
  // value goes straight into the message.
  if (int err = posix_spawn_file_actions_init(&actions); err != 0) return failed(err);
  posix_spawnattr_t attr;
  if (int err = posix_spawnattr_init(&attr); err != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return failed(err);
  }
  // From here the first error is kept in `err` and the later steps are skipped, so that both
  // destroy calls below run whether or not the start succeeded.
  int err = 0;
  for (int fd : {0, 1, 2}) {
    if (err == 0) {
      err = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                             fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  if (err == 0) err = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  // posix_spawn takes the path as given, without a PATH search. The child inherits this
  // environment and the working directory, so relative paths among the forwarded arguments keep
  // their meaning.
  if (err == 0) err = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return failed(err);
  return pid;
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

// The result points into `records` and is valid only as long as that vector is, or null when
// nothing matches. For child 4242 the suffix is "-4242"; the hyphen keeps an id ending in "-14242"
// from matching.
const Record* find_child_record(const std::vector<Record>& records,
                                const std::vector<std::string>& before, pid_t child) {
  // A run id ends in "-{pid}" of the process that made it; only the child's own run counts,
  // whatever else started in the store meanwhile.
  const std::string suffix = fmt::format("-{}", child);
  for (const auto& record : records) {
    const auto& id = record.run_id.value;
    // Pids are reused, so an older run may carry the same suffix; ids known before the start are
    // passed over.
    if (std::find(before.begin(), before.end(), id) != before.end()) continue;
    if (id.ends_with(suffix)) return &record;
  }
  return nullptr;
}

AppResult<std::uint32_t> run_detached(const RunArgs& args, const EnvSnapshot& env,
                                      std::ostream& out) {
  auto task = read_task_text(args.task, args.task_file);
  if (!task) return std::unexpected(std::move(task.error()));
  // Checked here so that a faulty filter is refused before anything starts; the child reads
  // the option again.
  if (auto filter = parse_event_filter_arg(args.event_filter); !filter) {
    return std::unexpected(std::move(filter.error()));
  }
  for (const auto& label : args.label) {
    if (auto parsed = parse_label_override(label); !parsed) {
      return std::unexpected(std::move(parsed.error()));
    }
  }
  std::vector<SetOverride> overrides;
  for (const auto& set : args.set) {
    auto parsed = parse_set_override(set);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    overrides.push_back(std::move(*parsed));
  }
  const auto runs_dir = resolve_runs_dir(env);

  // The loaded graph is thrown away; loading it here only brings its errors to the caller, as the
  // child's streams go to the null device.
  if (auto graph = load_graph(args.graph, overrides, false, env, *task); !graph) {
    return std::unexpected(std::move(graph.error()));
  }
  // This list must be taken before the child starts. Taken later, it could already contain the
  // child's run, which find_child_record would then skip until the deadline.
  std::vector<std::string> before;
  for (const auto& record : list_runs(runs_dir)) before.push_back(record.run_id.value);

  auto program = own_executable();
  if (!program) return std::unexpected(std::move(program.error()));
  auto child = start_detached(*program, detached_child_args(args));
  if (!child) return std::unexpected(std::move(child.error()));

  // A steady clock keeps the wait unaffected by changes to the system time. Ten seconds at 20 ms a
  // round allows at most about 500 looks at the store.
  const auto deadline = std::chrono::steady_clock::now() + kRecordWait;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto records = list_runs(runs_dir);
    // `found` points into this round's `records`, so it is used up before the next round replaces
    // them.
    if (const Record* found = find_child_record(records, before, *child)) {
      out << write_detach_record({found->run_id.value, base::path_text(found->events_path),
                                  static_cast<std::uint32_t>(*child)})
          << '\n'
          << std::flush;
      return 0u;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  // Reaching the deadline does not stop the child; only the wait for its record ends.
  return std::unexpected(AppError::config(
      "the detached run did not record itself; check the graph with `tessaloom validate`"));
}

}  // namespace tessaloom
