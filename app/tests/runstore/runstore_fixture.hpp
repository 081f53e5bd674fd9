#pragma once

#include <string>

#include "app/tests/scratch/marked_child.hpp"
#include "app/program/env_snapshot.hpp"
#include "app/runstore/record.hpp"
#include "app/runstore/record_store.hpp"
#include "app/testing/test_files.hpp"

namespace tessaloom::testing {

// A run store in a temporary directory, with the environment that points the verbs at it.
struct RunStore {
  TempDir dir;
  std::filesystem::path runs() const { return dir.path() / "runs"; }
  EnvSnapshot env() const {
    EnvSnapshot snapshot;
    snapshot.vars["TESSALOOM_STATE_DIR"] = runs().string();
    return snapshot;
  }

  // A run directory holding a record for `id` started at `started_ms`.
  Record add_run(const std::string& id, std::uint64_t started_ms,
                 std::vector<std::string> declared = {"a", "b"}) const {
    Record record;
    record.run_id = RunId{id};
    record.graph = "graph.yaml";
    record.name = "demo";
    record.started_ms = started_ms;
    record.declared_members = std::move(declared);
    record.events_path = runs() / id / "events.jsonl";
    std::filesystem::create_directories(runs() / id / "signals");
    auto written = write_run_record(runs() / id, record);
    if (!written) throw std::runtime_error("cannot write the test record");
    return record;
  }
};

}  // namespace tessaloom::testing
