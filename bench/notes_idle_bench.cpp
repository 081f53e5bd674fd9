// Twenty judge members' notes machinery while nothing is offered: each member's bound notes
// spool (its receiver asleep on the directory's watch) with its note courier. Reports the
// process's CPU time per second of wall time as a share of one core.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/judge_member/note_courier.hpp"
#include "app/judge_member/note_spool.hpp"
#include "bench/idle_cost.hpp"

namespace {

using namespace tessaloom;
namespace fs = std::filesystem;

class NullWriter final : public OutputWriter {
 public:
  std::expected<std::size_t, std::string> write(std::string_view bytes) override {
    return bytes.size();
  }
  std::expected<void, std::string> flush() override { return {}; }
};

double cpu_seconds() {
  return static_cast<double>(idle_cost::cpu_micros_of(::getpid())) / 1e6;
}

void BM_IdleNotesOfJudgeMembers(benchmark::State& state) {
  const int members = static_cast<int>(state.range(0));
  std::string pattern = (fs::temp_directory_path() / "tessaloom-bench-XXXXXX").string();
  const fs::path root = ::mkdtemp(pattern.data());
  auto emitter =
      new_event_emitter("bench", TeeWriter(std::nullopt, std::make_unique<NullWriter>()));

  std::vector<NotesSpool> spools;
  for (int i = 0; i < members; ++i) {
    auto spool = bind_notes_spool(root / fmt::format("m{}", i),
                                  std::make_shared<NoteCourier>(emitter, nullptr));
    if (!spool) {
      state.SkipWithError("cannot bind a notes spool");
      return;
    }
    spools.push_back(std::move(*spool));
  }

  double cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    const double cpu_before = cpu_seconds();
    const auto wall_before = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    cpu += cpu_seconds() - cpu_before;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  }
  state.counters["core_percent"] = 100.0 * cpu / wall;
  spools.clear();
  fs::remove_all(root);
}

BENCHMARK(BM_IdleNotesOfJudgeMembers)->Arg(20)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
