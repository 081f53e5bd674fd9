// A live turn's tool events written into history as they happen (each event's line in the
// session file and its entry in the day index), with the turn's files kept open and with both
// files opened for every event, beside the same events handed only to the sink, so that what
// history adds to each event shows.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "driver/domain/config/file_config.hpp"
#include "driver/io/history/history_writer.hpp"
#include "driver/io/history/run_history_open.hpp"

namespace {

using namespace bridlewick;
namespace fs = std::filesystem;

fs::path scratch() {
  std::string pattern = (fs::temp_directory_path() / "bridlewick-history-bench-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

ActionEvent tool_event(std::uint64_t index) {
  ActionEvent event;
  event.kind = "tool_call";
  event.name = "Bash";
  event.input = R"({"command":"ls -la src/part)" + std::to_string(index) + R"("})";
  event.output = "total 8 drwxr-xr-x 2 bench bench 4096 part" + std::to_string(index);
  event.tool_call_id = "toolu_" + std::to_string(index);
  event.index = index;
  return event;
}

enum class Recording { kept_files, files_per_event, sink_only };

void live_events(benchmark::State& state, Recording recording) {
  const fs::path dir = scratch();
  fs::create_directories(dir / "work");
  HistoryRequest request;
  request.history = true;
  request.history_dir = dir / "store";
  request.history_name = "bench";
  auto opened = open_history_for_run(
      request, FileConfig{}, dir / "work", std::nullopt, [](const std::string&) {},
      [](const char*) { return std::optional<std::string>(); });
  if (!opened || !*opened) {
    state.SkipWithError("history could not be opened");
    return;
  }
  const RunHistory& history = **opened;
  const std::string history_id = append_history_pointer(history, "claude-code");
  std::uint64_t handed = 0;
  const EventSink sink = [&handed](const std::string&, const ActionEvent&) {
    ++handed;
    return false;
  };
  std::set<std::uint64_t> appended;
  std::uint64_t index = 0;
  for (auto _ : state) {
    HistoryAppendFiles files;
    LiveHistoryContext live;
    live.history = recording == Recording::sink_only ? nullptr : &history;
    live.files = recording == Recording::kept_files ? &files : nullptr;
    live.history_id = history_id;
    live.identity = "claude-code";
    live.appended = &appended;
    live.sink = &sink;
    for (std::int64_t i = 0; i < state.range(0); ++i) {
      (void)record_live_event(live, tool_event(index++));
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(handed));
  fs::remove_all(dir);
}

// One turn of `range(0)` live events per iteration.
void BM_LiveEventsIntoHistory(benchmark::State& state) {
  live_events(state, Recording::kept_files);
}
BENCHMARK(BM_LiveEventsIntoHistory)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_LiveEventsIntoHistoryOpeningFilesPerEvent(benchmark::State& state) {
  live_events(state, Recording::files_per_event);
}
BENCHMARK(BM_LiveEventsIntoHistoryOpeningFilesPerEvent)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMicrosecond);

void BM_LiveEventsToTheSinkOnly(benchmark::State& state) {
  live_events(state, Recording::sink_only);
}
BENCHMARK(BM_LiveEventsToTheSinkOnly)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
