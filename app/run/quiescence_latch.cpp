// The quiescence latch: the count of members still holding the run open; whoever releases the
// last hold writes the quiescent file, and the clocks stop.
#include "app/run/quiescence_latch.hpp"

#include "app/graph/graph_config.hpp"
#include "app/graph/member_liveness.hpp"
#include "base/fs/atomic_write.hpp"

namespace tessaloom {

QuiescenceLatch::QuiescenceLatch(std::size_t count, std::filesystem::path path)
    : count_(count), path_(std::move(path)) {}

void QuiescenceLatch::write_file() const {
  // A failed write is passed over: the clocks stop on the count in memory, not on the file.
  (void)base::write_file_atomic(path_, "quiescent", base::AtomicWriteOptions{.mode = 0666});
}

void QuiescenceLatch::release() {
  std::size_t before = count_.load();
  // Never below zero: a stray extra release must not wrap the count round.
  while (before > 0 && !count_.compare_exchange_weak(before, before - 1)) {
  }
  if (before != 1) return;
  write_file();
  std::function<void()> listener;
  {
    std::lock_guard lock(mutex_);
    listener = listener_;
  }
  if (listener) listener();
}

void QuiescenceLatch::on_quiet(std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

std::shared_ptr<QuiescenceLatch> new_quiescence_latch(std::size_t count,
                                                      const std::filesystem::path& run_dir) {
  auto latch = std::make_shared<QuiescenceLatch>(count, run_dir / "signals" / "quiescent");
  if (count == 0) {
    (void)base::write_file_atomic(latch->path(), "quiescent",
                                  base::AtomicWriteOptions{.mode = 0666});
  }
  return latch;
}

void release_after_launch(const GraphConfig& graph, QuiescenceLatch& latch,
                          std::string_view member) {
  if (is_background_member(graph, member)) return;
  const auto found = graph.members.find(std::string(member));
  if (found != graph.members.end()) {
    if (const auto* harness = std::get_if<BridlewickMember>(&found->second)) {
      if (harness->schedule) return;
    }
  }
  latch.release();
}

}  // namespace tessaloom
