// A whole run of a graph of 20 members chained by `deps` (m00 <- m01 <- ... <- m19), each run by
// an engine that writes its report and ends at once: loading, claiming, recording, 20 start
// waves of one member each, settlement. What is left is the coordinator's own overhead, since
// every member's end and every wave's completion is noticed the moment it happens.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "app/run/member_report.hpp"
#include "app/run/run_graph.hpp"
#include "base/json/json.hpp"

namespace {

using namespace tessaloom;

class ImmediateEngine final : public MemberEngine {
 public:
  EngineOutcome run(const MemberLaunch&, const EventEmitter& emitter, const WatchdogTimeouts&,
                    const std::filesystem::path& member_dir) override {
    return write_member_report(emitter, base::Json::object(), true, member_dir);
  }
};

class NullWriter final : public OutputWriter {
 public:
  std::expected<std::size_t, std::string> write(std::string_view bytes) override {
    return bytes.size();
  }
  std::expected<void, std::string> flush() override { return {}; }
};

void BM_ChainOfTwentyMembers(benchmark::State& state) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "tessaloom-bench-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(pattern.data());
  std::ofstream(dir / "h.toml") << "# harness\n";
  std::string yaml = "version: 8\nname: chain\nmembers:\n";
  for (int i = 0; i < 20; ++i) {
    yaml += fmt::format("  m{:02}:\n    kind: bridlewick\n    bridlewick_config: h.toml\n", i);
    if (i > 0) yaml += fmt::format("    deps: [m{:02}]\n", i - 1);
  }
  std::ofstream(dir / "graph.yaml") << yaml;

  RunInputs inputs;
  inputs.graph = (dir / "graph.yaml").string();
  inputs.runs_dir = dir / "runs";
  inputs.harness_program = "bridlewick";
  inputs.task = "bench";
  const EnvSnapshot env;
  MemberEngines engines{std::make_shared<ImmediateEngine>(), nullptr};

  for (auto _ : state) {
    auto code = run_graph(inputs, std::make_unique<NullWriter>(), env, nullptr, engines);
    if (!code || *code != 0) state.SkipWithError("the run did not settle");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ChainOfTwentyMembers)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
