// A turn's events as compact JSON texts in blocks: appending, retiming and reading them back.
#include "driver/domain/turn/action_event_log.hpp"

#include <sys/mman.h>
#include <algorithm>
#include <array>

#include <cstring>
#include <limits>
#include <utility>

#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"

namespace bridlewick {
namespace {

// Blocks from this size on are mapped, in whole huge pages.
constexpr std::size_t kHugePageBytes = 2u << 20;

// Blocks start small, so the many short turns of a run hold little, and grow to a size where a
// long turn needs only a few dozen of them; none is ever resized, so no text moves.
constexpr std::size_t kFirstEventBlockBytes = 4u << 10;
// Doubling from 4 KiB reaches this size at the eleventh block; the 2 MiB and 4 MiB blocks are
// large enough to be mapped. A single event larger than this still gets a block of its own size.
constexpr std::size_t kLargestEventBlockBytes = 4u << 20;

// The timing text of an event no timing has touched, by its status (none first): most events'
// tails, so they are not stored.
const std::array<std::string, 5>& untimed_tails() {
  // Built once, on first use, and kept for the program's life, so the views `tail_of` gives into
  // these strings stay valid.
  static const std::array<std::string, 5> tails = [] {
    std::array<std::string, 5> out;
    for (std::size_t status = 0; status < out.size(); ++status) {
      ActionEvent untimed;
      if (status > 0) untimed.status = static_cast<ToolCallStatus>(status - 1);
      std::string text;
      // The inner call fills `text` and returns where its timing part begins; only then does
      // `substr` cut the tail. Row 0 is no status, rows 1 to 4 are the enum's values in order.
      out[status] = text.substr(append_action_event_json(text, untimed));
    }
    return out;
  }();
  return tails;
}

// Status is not asked about, because it alone picks one of the fixed tails: a failed event without
// times still needs no stored tail.
bool is_untimed(const ActionEvent& event) {
  return !event.started_at && !event.finished_at && !event.duration_ms && !event.timing_source;
}

// Must mirror the rows of `untimed_tails`: none gives 0, `Completed` 1, `Interrupted` 4.
std::size_t status_row(const std::optional<ToolCallStatus>& status) {
  return status ? static_cast<std::size_t>(*status) + 1 : 0;
}

// `wide` starts at 2^64; a duration of exactly 2^64 - 1 still counts as ordinary.
ToolCallTimingMarks timing_marks_of(const ActionEvent& event) {
  const bool wide =
      event.duration_ms && *event.duration_ms > std::numeric_limits<std::uint64_t>::max();
  return {event.started_at.has_value(),
          event.finished_at.has_value(),
          event.duration_ms.has_value(),
          wide,
          event.status,
          event.timing_source};
}

}  // namespace

ActionEventLog::ActionEventLog(const std::vector<ActionEvent>& events) {
  for (const ActionEvent& event : events) append(event);
}

ActionEventLog::ActionEventLog(std::initializer_list<ActionEvent> events) {
  for (const ActionEvent& event : events) append(event);
}

void ActionEventLog::push_back(const ActionEvent& event) {
  append(event);
}

// Writes the JSON head, the raw kind and the raw call id as one run in one block, then the timing
// tail apart if there is one to store. `kind` and `tool_call_id` rely on that order, as they find
// their bytes by adding sizes to the head's offset.
void ActionEventLog::append(const ActionEvent& event) {
  scratch_.clear();
  const std::size_t timing_at = append_action_event_json(scratch_, event);
  const std::string_view text = scratch_;
  const std::string_view id = event.tool_call_id ? std::string_view(*event.tool_call_id) : "";
  Slot slot;
  slot.head = store({text.substr(0, timing_at), event.kind, id});
  // `store` gave the span of all three pieces; cut back to the JSON part, its end is where the raw
  // kind begins.
  slot.head.size = static_cast<std::uint32_t>(timing_at);
  slot.tail_stored = !is_untimed(event);
  if (slot.tail_stored) slot.tail = store({text.substr(timing_at)});
  slot.kind_size = static_cast<std::uint32_t>(event.kind.size());
  slot.id_size = static_cast<std::uint32_t>(id.size());
  slot.has_id = event.tool_call_id.has_value();
  slot.marks = timing_marks_of(event);
  // Keyed by the index this event is about to get, so it must run before the slot is pushed.
  if (slot.marks.duration_beyond_u64) wide_durations_[slots_.size()] = *event.duration_ms;
  slots_.push_back(std::move(slot));
}

ActionEventLog::Block::Block(std::size_t capacity) : capacity_(capacity) {
  if (capacity >= kHugePageBytes) {
    // A capacity of 3 MiB becomes 4 MiB, and 6 MiB are mapped to leave room for aligning.
    const std::size_t rounded = (capacity + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
    // Mapped one huge page over and trimmed, so that the block starts on a huge page.
    const std::size_t over = rounded + kHugePageBytes;
    void* mapped =
        ::mmap(nullptr, over, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped != MAP_FAILED) {
      auto* start = static_cast<char*>(mapped);
      const auto address = reinterpret_cast<std::uintptr_t>(start);
      // If the mapping starts 1 MiB past a huge page boundary, `lead` is 1 MiB: that much is
      // unmapped in front and the other 1 MiB behind. If it starts on a boundary, `lead` is 0 and
      // the whole spare page goes from the end.
      const std::size_t lead = (kHugePageBytes - address % kHugePageBytes) % kHugePageBytes;
      if (lead > 0) ::munmap(start, lead);
      if (kHugePageBytes - lead > 0) ::munmap(start + lead + rounded, kHugePageBytes - lead);
      data_ = start + lead;
      mapped_ = rounded;
      capacity_ = rounded;
      // Advice only: without huge pages the block is mapped all the same.
      (void)::madvise(data_, mapped_, MADV_HUGEPAGE);
      return;
    }
  }
  // Reached for small blocks and when mapping fails; `mapped_` stays 0, which tells the destructor
  // to free from the heap.
  data_ = static_cast<char*>(::operator new(capacity));
}

// Bytes keep their offsets, so spans into the original hold for the copy too. A heap copy has no
// room left, so the next `store` opens a new block.
ActionEventLog::Block::Block(const Block& other) : Block(other.size_) {
  append(other.text());
}

// Being noexcept lets `blocks_` move its blocks when the vector grows; otherwise it would copy
// them, and their bytes would change place. The emptied source has a null `data_`, so its
// destructor frees nothing.
ActionEventLog::Block::Block(Block&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

// Serves copy and move alike: the parameter is already the new block, and it takes the old bytes
// away with it when it is destroyed.
ActionEventLog::Block& ActionEventLog::Block::operator=(Block other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(capacity_, other.capacity_);
  std::swap(mapped_, other.mapped_);
  return *this;
}

ActionEventLog::Block::~Block() {
  if (data_ == nullptr) return;
  if (mapped_ > 0) {
    ::munmap(data_, mapped_);
  } else {
    ::operator delete(data_);
  }
}

// Does not check for room: the caller must have made sure of it, as `store` does. Empty pieces
// skip `memcpy`, which must not be given a null pointer.
void ActionEventLog::Block::append(std::string_view bytes) {
  if (!bytes.empty()) std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

ActionEventLog::Span ActionEventLog::store(std::initializer_list<std::string_view> pieces) {
  std::size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  // The pieces are never split over two blocks; when they do not fit, the rest of the last block
  // stays unused.
  if (blocks_.empty() || blocks_.back().room() < size) {
    // The floor of half the first size matters after a log is copied: a last block of 100 bytes is
    // followed by one of 4096, not 200.
    const std::size_t grown =
        blocks_.empty()
            ? kFirstEventBlockBytes
            : std::min(std::max(blocks_.back().capacity(), kFirstEventBlockBytes / 2) * 2,
                       kLargestEventBlockBytes);
    blocks_.emplace_back(std::max(grown, size));
  }
  Block& block = blocks_.back();
  // Taken before the pieces are appended, while the block's size is still the offset where they
  // will start.
  Span span{static_cast<std::uint32_t>(blocks_.size() - 1),
            static_cast<std::uint32_t>(block.size()), static_cast<std::uint32_t>(size)};
  for (std::string_view piece : pieces) block.append(piece);
  return span;
}

std::string_view ActionEventLog::text_of(const Span& span) const {
  return blocks_[span.block].text().substr(span.at, span.size);
}

std::string_view ActionEventLog::tail_of(const Slot& slot) const {
  if (slot.tail_stored) return text_of(slot.tail);
  return untimed_tails()[status_row(slot.marks.status)];
}

void ActionEventLog::append_json(std::string& out, std::size_t i) const {
  const Slot& slot = slots_[i];
  out.append(text_of(slot.head));
  out.append(tail_of(slot));
}

const ActionEvent ActionEventLog::operator[](std::size_t i) const {
  std::string text;
  append_json(text, i);
  if (auto value = base::parse_json(text)) {
    const auto wide = wide_durations_.find(i);
    // A duration beyond 64 bits is set to null before the record is read, then put back from the
    // map, so the event returns with its exact value.
    if (wide != wide_durations_.end()) (*value)["duration_ms"] = nullptr;
    if (auto event = deserialize_action_event(*value)) {
      if (wide != wide_durations_.end()) event->duration_ms = wide->second;
      return std::move(*event);
    }
  }
  // Unreachable for texts this log wrote; the kind is still known.
  return ActionEvent{.kind = std::string(kind(i))};
}

std::vector<ActionEvent> ActionEventLog::to_vector() const {
  std::vector<ActionEvent> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.push_back((*this)[i]);
  return out;
}

std::string_view ActionEventLog::kind(std::size_t i) const {
  const Slot& slot = slots_[i];
  return blocks_[slot.head.block].text().substr(slot.head.at + slot.head.size, slot.kind_size);
}

std::optional<std::string_view> ActionEventLog::tool_call_id(std::size_t i) const {
  const Slot& slot = slots_[i];
  // An event with an empty call id gives an empty view, not none; `id_size` alone could not tell
  // the two apart.
  if (!slot.has_id) return std::nullopt;
  return blocks_[slot.head.block].text().substr(slot.head.at + slot.head.size + slot.kind_size,
                                                slot.id_size);
}

ToolCallTimingMarks ActionEventLog::timing_marks(std::size_t i) const {
  return slots_[i].marks;
}

// All five timing fields are replaced, so one that is none in `timing` is cleared, status
// included. The kind and index of `timed` are placeholders: only the text from `timing_at` on is
// used.
void ActionEventLog::retime(std::size_t i, const ToolCallTiming& timing) {
  // The tail is written by the one event writer, so its bytes are what a whole event's are.
  ActionEvent timed{.started_at = timing.started_at,
                    .finished_at = timing.finished_at,
                    .duration_ms = timing.duration_ms,
                    .status = timing.status,
                    .timing_source = timing.timing_source};
  scratch_.clear();
  const std::size_t timing_at = append_action_event_json(scratch_, timed);
  Slot& slot = slots_[i];
  slot.tail_stored = !is_untimed(timed);
  // Blocks only grow, so the new tail is added at the end and the slot pointed to it. `store`
  // touches `blocks_` alone, which keeps the `slot` reference valid.
  if (slot.tail_stored) slot.tail = store({std::string_view(scratch_).substr(timing_at)});
  slot.marks = timing_marks_of(timed);
  if (slot.marks.duration_beyond_u64) {
    wide_durations_[i] = *timed.duration_ms;
  } else {
    // Without this, an earlier wide duration would come back on reading in place of the new one.
    wide_durations_.erase(i);
  }
}

bool ActionEventLog::operator==(const ActionEventLog& other) const {
  if (size() != other.size()) return false;
  for (std::size_t i = 0; i < size(); ++i) {
    const Slot& a = slots_[i];
    const Slot& b = other.slots_[i];
    // Compares texts, not spans, since equal events may lie in different blocks. The raw kind and
    // id need no comparing, as the head's JSON already holds both.
    if (text_of(a.head) != other.text_of(b.head) || tail_of(a) != other.tail_of(b)) {
      return false;
    }
  }
  return true;
}

}  // namespace bridlewick
