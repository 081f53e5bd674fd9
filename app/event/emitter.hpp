#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/event/envelope.hpp"
#include "app/event/filter.hpp"
#include "app/event/labels.hpp"
#include "app/event/output_writer.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/json/json_fwd.hpp"
#include "bus/redact/secret_values.hpp"

namespace tessaloom {

// The run's `events.jsonl`, open for appending; closed when dropped. It only ever holds whole
// lines. The first append that fails (a full disk, a file grown past its limit, an I/O error) cuts
// the file back to its last whole line, is told once on standard error (the file, the error, the
// lines it keeps), and ends the file's appends: a line taken later, after space came back, would
// leave a gap in the middle of the stream that nothing shows.
class EventsFile {
 public:
  // Opens (creating when missing) for appending, close-on-exec.
  static std::expected<EventsFile, std::string> open(const std::filesystem::path& path);

  EventsFile(base::UniqueFd fd, std::filesystem::path path, std::uint64_t size)
      : fd_(std::move(fd)), path_(std::move(path)), whole_bytes_(size) {}

  int fd() const { return fd_.get(); }

  // Appends whole lines, continuing after short and interrupted writes; passed over once the file
  // has failed.
  void append(std::string_view lines);

  // Whether an append has failed, so that the file lacks the run's later events.
  bool failed() const { return failed_; }

 private:
  void give_up(std::string_view taken, const std::string& error);

  base::UniqueFd fd_;
  std::filesystem::path path_;
  std::uint64_t whole_bytes_ = 0;  // the file's length up to its last whole line
  std::uint64_t lines_ = 0;        // the lines this run put in it
  bool failed_ = false;
};

// The run's writer: each buffer goes whole to `events.jsonl` first (its failure is the file's to
// tell, and the file's only), then to the output. Without an events file (a single event printed
// by a verb) only the output is used.
class TeeWriter {
 public:
  TeeWriter(std::optional<EventsFile> events_file, std::unique_ptr<OutputWriter> output)
      : events_file_(std::move(events_file)), output_(std::move(output)) {}

  // Gives the output's outcome; the file has taken the buffer whatever that is.
  std::expected<void, std::string> tee_write(std::string_view bytes);
  // The two halves of a tee, for a line whose output copy depends on the file's: whether the file
  // took the bytes (true without a file), then the output's outcome.
  bool append_to_file(std::string_view bytes);
  std::expected<void, std::string> write_output(std::string_view bytes);
  // Flushes the output; the file has nothing to flush.
  std::expected<void, std::string> flush();
  // Whether events.jsonl failed to take a line (never without one).
  bool events_file_failed() const { return events_file_ && events_file_->failed(); }

 private:
  std::optional<EventsFile> events_file_;
  std::unique_ptr<OutputWriter> output_;
};

// What every copy of a run's emitter shares: the number of the last written event and the writer.
// An event takes its number and its time together with its place among the lines waiting to be
// written, under the mutex: the lines then stand in `events.jsonl` and on the output in the order
// of their numbers, and their times never fall as the numbers rise (on a clock that is not set
// back).
struct EventSink {
  explicit EventSink(TeeWriter tee) : writer(std::move(tee)) {}

  std::atomic<std::uint64_t> last_seq{0};  // changed under `mutex` only; read anywhere
  // Lines wait in `pending` while one emitter writes; it goes on to write whatever has gathered,
  // so concurrent emitters share write calls instead of queueing on the lock one line at a time.
  std::mutex mutex;                 // guards everything below
  std::condition_variable written;  // signalled when `writing` ends
  std::string pending;
  bool writing = false;
  // The last time stamped, so that events within one second cost the clock reading and three
  // digits, not a calendar computation, under the mutex.
  std::int64_t stamp_second = -1;
  std::string stamp_text;
  TeeWriter writer;  // used only by the emitter that set `writing`
  // Set when a file the run keeps besides its events (a member's report) could not be written:
  // the run has then failed to keep its account, as it has when events.jsonl loses a line.
  std::atomic<bool> file_lost{false};
};

// Waits until every line emitted so far is written, then flushes the run's output. An emitter may
// return while another thread is still writing its line; this is the point where all are out.
void flush_event_sink(EventSink& sink);

// Whether the run's events.jsonl failed to take a line, once every line emitted so far is written.
bool events_file_failed(EventSink& sink);

// The handle through which every part of a run emits events. Copies share the sink, the filter
// and the secret values, and carry their own labels.
struct EventEmitter {
  Labels base_labels;
  std::string stream;
  std::string source = std::string(kEventSource);
  std::optional<std::string> phase;
  std::shared_ptr<EventSink> sink;
  std::shared_ptr<const Filter> filter;
  std::shared_ptr<const quillmere::SecretValues> secrets;
  std::uint32_t version = 1;
  Labels labels;
  // Told of a member's ending event (member-settled, member-died) with its payload before the
  // event is written, so that what records the end stands before anyone can read of it. Set only
  // on the emitter of a member whose run is its last.
  std::shared_ptr<const std::function<void(EventKind, const base::Json&)>> before_member_end;
};

// The run's emitter over `writer`, redacting the secret values of the process environment as it
// is at this moment.
EventEmitter new_event_emitter(std::string run_id, TeeWriter writer);

// The same with the secret values given, for callers that collected them already.
EventEmitter new_event_emitter(std::string run_id, TeeWriter writer,
                               quillmere::SecretValues secrets);

EventEmitter clone_event_emitter(const EventEmitter& emitter);

// A copy that applies `filter` instead.
EventEmitter with_event_filter(const EventEmitter& emitter, Filter filter);

// A copy that stamps `labels` on its events, completed from the emitter's own: each named label
// they lack is taken from it, and each extra entry whose key they lack is appended in the
// emitter's order.
EventEmitter scope_emitter_to_member(const EventEmitter& emitter, Labels labels);

// Labels, redacts, bounds, filters, numbers, stamps and writes one event. Never fails toward the
// caller; gives the envelope as built (a dropped event carries the next number without taking
// it). When another thread is writing at that moment, that thread writes this line too, possibly
// after the return: `flush_event_sink` waits for it.
Envelope emit_event(const EventEmitter& emitter, EventKind kind, base::Json payload,
                    std::vector<ArtifactRef> artifacts = {});

// Emits as emit_event does unless `refused` answers true, asked under the run's write lock right
// after the event's time is read: so an event that something refuses from some moment on never
// bears a time after that moment. Whether it was emitted (for an event the filter drops, whether
// it was not refused). `refused` must not emit.
bool emit_event_unless(const EventEmitter& emitter, EventKind kind, base::Json payload,
                       const std::function<bool()>& refused);

// Whether the run's event filter keeps an event of `kind` emitted on this emitter (with the
// labels it stamps), so that one who publishes something nowhere else kept can say when the
// filter drops it.
bool emitter_keeps(const EventEmitter& emitter, EventKind kind);

// The run's last event, whose payload depends on whether events.jsonl takes its line: built with
// `payload_for(false)` for the file and, when the file refuses that line (or failed before), built
// again with `payload_for(true)` for the output, under the same number, so that what the output
// says is what the file's loss makes true. Written after every line emitted before it. Gives
// whether events.jsonl lacks the event (false when the filter drops it).
bool emit_final_event(const EventEmitter& emitter, EventKind kind,
                      const std::function<base::Json(bool file_lacks_it)>& payload_for);

// Every character outside ASCII letters, digits, ".", "-" and "_" becomes one "-".
std::string sanitize_session_part(std::string_view text);

// The `session` label of a member's turn events: "{stream}.{member}", sanitized, at most 128
// bytes (longer names keep a head and tail and end in a hash), leading dots removed; nothing
// when no character is left.
std::optional<std::string> join_event_name(std::string_view stream, std::string_view member);

}  // namespace tessaloom
