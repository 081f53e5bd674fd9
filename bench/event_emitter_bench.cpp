// The emitter's whole path for one typical turn-activity event: labels (with the session rule),
// redaction with 0 or 50 secret values, bounds, a non-empty filter, numbering and the write to
// events.jsonl and to the output (/dev/null), on one thread and on eight.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "app/event/emitter.hpp"
#include "app/event/payloads.hpp"
#include "base/json/json.hpp"

namespace {

using tessaloom::EventEmitter;

// None of these values occurs in the payload, so redaction finds nothing to replace. The number
// and the closing index both change with i, so the values are distinct; at i = 49 the product is
// 56000168, well within an int.
std::vector<std::string> secret_values(int count) {
  std::vector<std::string> values;
  for (int i = 0; i < count; ++i) {
    values.push_back("sk-" + std::to_string(1000003 * (i + 7)) + "-Zq8xVt3LmP0aRw" +
                     std::to_string(i));
  }
  return values;
}

base::Json turn_activity_payload(int index) {
  const base::Json input = {
      {"command", "cd /work/project && grep -rn 'TODO' src/ | head -40 && ls -la build/"},
      {"description", "List open TODO notes and the build folder"},
      {"timeout", 120000},
  };
  std::string output;
  // Each line is 79 bytes with its newline, so the output comes to 6 x 79 = 474 bytes.
  for (int line = 0; line < 6; ++line) {
    output += "src/module_" + std::to_string(line) +
              ".cpp:42: // TODO: handle the retry path when the peer closes early\n";
  }
  auto record = tessaloom::bound_event_text("tool_call", std::string("Bash"), input, output,
                                            std::string("toolu_01ABCDEFGHJKLMNPQRSTUVWX"),
                                            static_cast<std::uint64_t>(index));
  return tessaloom::tool_output_to_value(record);
}

struct Fixture {
  std::filesystem::path dir;
  EventEmitter emitter;
};

// One emitter per secret count, shared by every thread of a run, as a run's copies share one.
Fixture& fixture(int secrets) {
  // The threads of a run can arrive here together: the first builds the fixture under the lock and
  // the others wait for it. Entries are never erased, so the returned reference stays valid after
  // the lock is released.
  static std::mutex mutex;
  static std::map<int, std::unique_ptr<Fixture>> fixtures;
  std::lock_guard lock(mutex);
  auto& slot = fixtures[secrets];
  if (!slot) {
    slot = std::make_unique<Fixture>();
    std::string pattern =
        (std::filesystem::temp_directory_path() / "emitter-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real directory name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    slot->dir = pattern;
    auto file = tessaloom::EventsFile::open(slot->dir / "events.jsonl");
    if (!file) std::abort();
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    tessaloom::TeeWriter tee(std::move(*file),
                             std::make_unique<tessaloom::FdOutputWriter>(null_fd));
    auto run = tessaloom::new_event_emitter("demo-20260102-0304", std::move(tee),
                                            quillmere::SecretValues(secret_values(secrets)));
    // The filter excludes a kind this bench does not emit, so the measured events have a rule to
    // pass and are still written.
    tessaloom::Filter filter;
    tessaloom::EventMatcher heartbeat;
    heartbeat.kind = "member-heartbeat";
    filter.exclude.push_back(heartbeat);
    run = tessaloom::with_event_filter(run, filter);
    tessaloom::Labels labels;
    labels.run_id = "demo-20260102-0304";
    labels.member = "worker";
    labels.set_extra("team", "blue");
    slot->emitter = tessaloom::scope_emitter_to_member(run, labels);
  }
  return *slot;
}

void BM_EmitTurnActivity(benchmark::State& state) {
  const int secrets = static_cast<int>(state.range(0));
  const EventEmitter emitter = tessaloom::clone_event_emitter(fixture(secrets).emitter);
  // Built before the loop, so its cost is not timed; the payloads of different threads differ only
  // in the event index.
  const base::Json payload = turn_activity_payload(state.thread_index());
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        tessaloom::emit_event(emitter, tessaloom::EventKind::TurnActivity, payload));
  }
  state.SetItemsProcessed(state.iterations());
  // The timed loop ends at a barrier for all threads, so none is still emitting when thread 0
  // empties the file.
  if (state.thread_index() == 0) {
    // Keep the events file from growing across repetitions.
    std::error_code ignored;
    std::filesystem::resize_file(fixture(secrets).dir / "events.jsonl", 0, ignored);
  }
}

BENCHMARK(BM_EmitTurnActivity)
    ->ArgName("secrets")
    ->Arg(0)
    ->Arg(50)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  // Every secret count given to Arg needs its own line here, or its directory stays behind. If a
  // benchmark filter skipped one, fixture() creates it now and it is removed at once.
  std::filesystem::remove_all(fixture(0).dir, ignored);
  std::filesystem::remove_all(fixture(50).dir, ignored);
  return 0;
}
