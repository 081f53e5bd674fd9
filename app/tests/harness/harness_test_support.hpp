#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/event/emitter.hpp"
#include "app/harness/harness_engine.hpp"
#include "app/run/watched_engine.hpp"
#include "app/testing/memory_writer.hpp"
#include "app/testing/test_files.hpp"
#include "base/json/json.hpp"
#include "bus/redact/secret_values.hpp"

namespace tessaloom::testing {

// An emitter whose events land in memory, and the envelopes written so far.
class CapturedEvents {
 public:
  explicit CapturedEvents(std::vector<std::string> secrets = {}) {
    emitter =
        new_event_emitter("run-1", TeeWriter(std::nullopt, std::make_unique<MemoryWriter>(sink_)),
                          quillmere::SecretValues(secrets));
    Labels labels;
    labels.run_id = "run-1";
    labels.member = "m";
    emitter = scope_emitter_to_member(emitter, labels);
  }

  std::vector<base::Json> envelopes() const {
    flush_event_sink(*emitter.sink);
    std::vector<base::Json> out;
    std::istringstream in(*sink_);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) out.push_back(base::Json::parse(line));
    }
    return out;
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& envelope : envelopes()) out.push_back(envelope["kind"].get<std::string>());
    return out;
  }
  // The payload of the first event of `kind` (null when there is none).
  base::Json payload(std::string_view kind) const {
    for (const auto& envelope : envelopes()) {
      if (envelope["kind"] == kind) return envelope["payload"];
    }
    return nullptr;
  }

  EventEmitter emitter;

 private:
  std::shared_ptr<std::string> sink_ = std::make_shared<std::string>();
};

// A harness member run by the engine in this process: its launch (a configuration file and a
// worktree in a scratch folder), its captured events, and watch options whose clocks step fast and
// whose process table is scripted; the test gives the driver entry the engine calls.
class HarnessEngineFixture : public ::testing::Test {
 protected:
  HarnessEngineFixture() {
    HarnessLaunch harness;
    harness.config_file = dir_.path() / "bridlewick.toml";
    harness.worktree = dir_.path();
    harness.task = "fix the build";
    launch_.configs.launch = harness;
    launch_.member_dir = dir_.path();
    options_.measure_cpu = [](const std::filesystem::path&) { return std::nullopt; };
    options_.signal_processes = [this](const std::filesystem::path&) {
      ++signals_;
      return std::uint64_t{1};
    };
    options_.watch_slice = std::chrono::milliseconds(20);
    options_.condemn_step = std::chrono::milliseconds(20);
  }

  EngineOutcome run(DriverRun driver) {
    options_.run_driver = std::move(driver);
    HarnessMemberEngine engine(options_);
    return engine.run(launch_, events_.emitter, timeouts_, member_dir_);
  }
  FailureDisposition died(const EngineOutcome& outcome) {
    const auto* died = std::get_if<engine_outcome::Died>(&outcome);
    EXPECT_NE(died, nullptr);
    return died ? died->disposition : FailureDisposition{};
  }

  TempDir dir_;
  std::filesystem::path member_dir_ = dir_.path();
  CapturedEvents events_{{"sk-secret-value-1234"}};
  MemberLaunch launch_;
  HarnessEngineOptions options_;
  WatchdogTimeouts timeouts_;
  std::atomic<int> signals_{0};
};

}  // namespace tessaloom::testing
