#pragma once

// A turn's events kept as the compact JSON the report writes, in blocks that never move.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/domain/adapters/output/block_list.hpp"
#include "driver/domain/turn/action_event.hpp"

namespace bridlewick {

// The fields a turn's timing sets on a tool call once the turn is over.
struct ToolCallTiming {
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
  std::optional<unsigned __int128> duration_ms;
  std::optional<ToolCallStatus> status;
  std::optional<TimingSource> timing_source;
};

// Which of an event's timing fields are set, without reading the event back.
struct ToolCallTimingMarks {
  bool started = false;
  bool finished = false;
  bool timed = false;                // a duration
  bool duration_beyond_u64 = false;  // a duration some readers cannot hold
  std::optional<ToolCallStatus> status;
  std::optional<TimingSource> source;
};

// The events of one turn in order. Each is written once, as its compact JSON text
// (`action_event_to_json`), into blocks that are never moved or copied as the log grows, so a
// turn of a million events costs what its report text costs and no more; the kind and call id
// are kept beside the text for the readers that only ask for those. The fields a turn's timing
// sets are held as a separate tail that `retime` replaces. Reading an event by index or
// iterating parses its text back into an `ActionEvent` (the same record that was appended:
// the text is lossless for events whose input is never a JSON null).
class ActionEventLog {
 public:
  ActionEventLog() = default;
  // Implicit: a turn's events are often written out as a list where a log is wanted.
  ActionEventLog(const std::vector<ActionEvent>& events);  // NOLINT(google-explicit-constructor)
  ActionEventLog(std::initializer_list<ActionEvent> events);

  std::size_t size() const { return slots_.size(); }
  bool empty() const { return slots_.size() == 0; }

  void push_back(const ActionEvent& event);

  // Const, so that changing a field of what is read back, which would change nothing held, does
  // not compile.
  const ActionEvent operator[](std::size_t i) const;
  const ActionEvent front() const { return (*this)[0]; }
  const ActionEvent back() const { return (*this)[size() - 1]; }
  std::vector<ActionEvent> to_vector() const;

  std::string_view kind(std::size_t i) const;
  std::optional<std::string_view> tool_call_id(std::size_t i) const;
  ToolCallTimingMarks timing_marks(std::size_t i) const;
  // Replaces the event's timing fields; the rest of its text stays as it was written.
  void retime(std::size_t i, const ToolCallTiming& timing);

  // The event's compact JSON text appended to `out`, as `action_event_to_json` writes it.
  void append_json(std::string& out, std::size_t i) const;

  // Equal when they hold the same events in the same order.
  bool operator==(const ActionEventLog& other) const;

  // Iterates the events read back as records.
  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = ActionEvent;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = const ActionEvent;
    const_iterator(const ActionEventLog* log, std::size_t at) : log_(log), at_(at) {}
    const ActionEvent operator*() const { return (*log_)[at_]; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator==(const const_iterator& other) const { return at_ == other.at_; }

   private:
    const ActionEventLog* log_;
    std::size_t at_;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

 private:
  // Where a piece of text lies: its block and its offset and size there.
  struct Span {
    std::uint32_t block = 0;
    std::uint32_t at = 0;
    std::uint32_t size = 0;
  };
  // One event: its text up to the timing fields (followed in the same block by its raw kind and
  // raw call id), and its timing fields' text with the closing brace, stored only when some
  // timing is set (an untimed tail is one of five fixed texts, known by its status).
  struct Slot {
    Span head;
    Span tail;
    std::uint32_t kind_size = 0;
    std::uint32_t id_size = 0;
    bool has_id = false;
    bool tail_stored = false;
    ToolCallTimingMarks marks;
  };

  // Bytes that never move: room for `capacity` bytes, filled from the front. Large blocks are
  // mapped on huge pages where the system allows, since a long turn's texts are touched once
  // each and faulting them in page by page costs more than writing them.
  class Block {
   public:
    explicit Block(std::size_t capacity);
    Block(const Block& other);  // as large as what the other holds
    Block(Block&& other) noexcept;
    Block& operator=(Block other) noexcept;
    ~Block();

    std::size_t size() const { return size_; }
    std::size_t room() const { return capacity_ - size_; }
    std::size_t capacity() const { return capacity_; }
    std::string_view text() const { return {data_, size_}; }
    void append(std::string_view bytes);

   private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::size_t mapped_ = 0;  // the bytes mapped for it; none when it came from the heap
  };

  std::string_view text_of(const Span& span) const;
  std::string_view tail_of(const Slot& slot) const;
  // Appends the pieces as one run of bytes and gives where they lie.
  Span store(std::initializer_list<std::string_view> pieces);
  void append(const ActionEvent& event);

  std::vector<Block> blocks_;
  // Durations too wide for the JSON reader, by event: they read back from here.
  std::map<std::size_t, unsigned __int128> wide_durations_;
  BlockList<Slot, 1024> slots_;
  std::string scratch_;  // the text of the event being appended, reused
};

}  // namespace bridlewick
