#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
#include "driver/domain/runner/turn_job.hpp"

namespace bridlewick::testing {

// A job that runs a shell script.
inline TurnJob shell_job(std::string script) {
  TurnJob job;
  job.argv = {"/bin/sh", "-c", std::move(script)};
  return job;
}

// Whether the process is gone or only a zombie waiting for its reaper; waits for it.
inline bool process_ended(pid_t pid) {
  return ::base::testing::eventually([pid] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
  });
}

// The process ids a stand-in script wrote, one a line, once the file holds `count` of them.
inline std::vector<pid_t> read_pids(const std::filesystem::path& file, std::size_t count) {
  std::vector<pid_t> pids;
  ::base::testing::eventually([&] {
    pids.clear();
    std::ifstream in(file);
    for (long pid; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
    return pids.size() >= count;
  });
  return pids;
}

}  // namespace bridlewick::testing
