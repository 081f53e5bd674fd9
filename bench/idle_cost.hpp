#pragma once

// What a process costs while it only waits, as the idle benchmarks measure it, and their shared
// anchor: a process whose 20 threads block on a condition without a timeout.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace idle_cost {

// CPU time (user and system) of a process, in microseconds; 0 when it cannot be read. This
// process is read to the microsecond, since an idle run's whole cost can be under a clock tick;
// another process from /proc, to the tick.
inline std::uint64_t cpu_micros_of(pid_t pid) {
  if (pid == ::getpid()) {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::uint64_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1'000'000 +
           static_cast<std::uint64_t>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  }
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream text;
  text << file.rdbuf();
  const std::string stat = text.str();
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  std::uint64_t utime = 0;
  std::uint64_t stime = 0;
  // Fields from the state (3rd) on; utime and stime are the 14th and 15th.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  const auto ticks = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  return (utime + stime) * 1'000'000 / ticks;
}

// A process's resident memory in KiB; 0 when it cannot be read.
inline std::uint64_t resident_kib_of(pid_t pid) {
  std::ifstream status(pid == ::getpid() ? std::string("/proc/self/status")
                                         : "/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// What the threads of a process have cost so far: their time on a CPU in nanoseconds (from each
// thread's schedstat, exact where /proc/<pid>/stat counts whole clock ticks) and how often they
// gave the CPU up of their own accord, which is how often they slept and so were woken again.
// Only threads alive now are counted, so a window is only meaningful while no thread ends.
struct TaskTotals {
  std::uint64_t cpu_ns = 0;
  std::uint64_t sleeps = 0;
};

inline TaskTotals task_totals_of(pid_t pid) {
  TaskTotals totals;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ignored)) {
    std::ifstream schedstat(task.path() / "schedstat");
    std::uint64_t on_cpu = 0;
    if (schedstat >> on_cpu) totals.cpu_ns += on_cpu;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
        totals.sleeps += std::stoull(line.substr(24));
    }
  }
  return totals;
}

// Samples `pid` for `window` while it only waits: CPU as a percentage of one core, wake-ups per
// second of all its threads (and per member when `members` is given), and resident memory at the
// end.
inline void measure_idle(benchmark::State& state, pid_t pid, std::chrono::seconds window,
                         int members = 0) {
  const TaskTotals before = task_totals_of(pid);
  const auto wall_before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(window);
  const TaskTotals after = task_totals_of(pid);
  const double wall_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  const auto cpu_ns = after.cpu_ns > before.cpu_ns ? after.cpu_ns - before.cpu_ns : 0;
  const auto sleeps = after.sleeps > before.sleeps ? after.sleeps - before.sleeps : 0;
  state.counters["cpu_percent_of_one_core"] = 100.0 * static_cast<double>(cpu_ns) / 1e9 / wall_s;
  state.counters["wakeups_per_second"] = static_cast<double>(sleeps) / wall_s;
  if (members > 0) {
    state.counters["wakeups_per_second_per_member"] =
        static_cast<double>(sleeps) / wall_s / members;
  }
  state.counters["resident_MiB"] = static_cast<double>(resident_kib_of(pid)) / 1024.0;
}

// The anchor beside every idle figure: this process with 20 threads blocked on a condition
// without a timeout, measured as the idle runs are.
inline void run_blocked_threads_anchor(benchmark::State& state) {
  for (auto _ : state) {
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    std::vector<std::thread> threads;
    for (int i = 0; i < 20; ++i) {
      threads.emplace_back([&] {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return done; });
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    measure_idle(state, ::getpid(), std::chrono::seconds(5));
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    wake.notify_all();
    for (auto& thread : threads) thread.join();
  }
}

}  // namespace idle_cost
