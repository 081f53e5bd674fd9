// The event emitter: the one path by which a run reports an event. It stamps labels, redacts and
// bounds the payload, applies the filter, numbers the event and writes its line to both sinks.
#include "app/event/emitter.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/fs/fd_io.hpp"
#include "base/fs/os_error.hpp"
#include "base/json/json.hpp"
#include "base/text/quote.hpp"
#include "base/text/utf8.hpp"
#include "base/time/clock.hpp"
#include "base/time/rfc3339.hpp"
#include "bus/bounds/bounds.hpp"
#include "bus/redact/redact.hpp"

namespace tessaloom {
namespace {

constexpr std::size_t kSessionNameBytes = 128;
constexpr std::size_t kSessionKeptBytes = 110;
constexpr std::size_t kSessionHalfBytes = 55;

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

void apply_session_rule(const EventEmitter& emitter, EventKind kind, Labels& labels) {
  if (kind_carries_session(kind) && labels.member) {
    if (auto name = join_event_name(emitter.stream, *labels.member)) {
      labels.set_extra("session", std::move(*name));
      return;
    }
  }
  labels.remove_extra("session");
}

// Lays the base labels under the event's labels and reads the result back, so that an extra entry
// named like a named label becomes that label. Labels that do not read back stay as they were.
void fold_labels(const Labels& base_labels, Labels& labels) {
  const bool extra_is_named = std::any_of(labels.extra.begin(), labels.extra.end(),
                                          [](const auto& e) { return is_named_label(e.first); });
  // Without base labels and without such an entry the round trip changes nothing: skip it.
  if (base_labels == Labels{} && !extra_is_named) return;
  base::Json folded = labels_to_value(labels);
  const base::Json under = labels_to_value(base_labels);
  for (auto it = under.begin(); it != under.end(); ++it) {
    if (!folded.contains(it.key())) folded[it.key()] = it.value();
  }
  if (auto read = labels_from_value(folded)) labels = std::move(*read);
}

// The phase, then the labels' entries in their written order; a later entry with a key already
// present replaces that entry's value in place.
base::Json dimension_object(const std::optional<std::string>& phase, const Labels& labels) {
  base::Json dims = base::Json::object();
  if (phase) dims["phase"] = *phase;
  if (labels.run_id) dims["run_id"] = *labels.run_id;
  if (labels.round) dims["round"] = *labels.round;
  if (labels.node) dims["node"] = *labels.node;
  if (labels.step) dims["step"] = *labels.step;
  if (labels.member) dims["member"] = *labels.member;
  if (labels.persona) dims["persona"] = *labels.persona;
  for (const auto& [key, value] : labels.extra) dims[key] = value;
  return dims;
}

}  // namespace

std::expected<EventsFile, std::string> EventsFile::open(const std::filesystem::path& path) {
  const int fd = base::retry_on_eintr(
      [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666); });
  if (fd < 0) return std::unexpected(base::os_error_text(errno));
  struct stat st {};
  const std::uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return EventsFile(base::UniqueFd(fd), path, size);
}

void EventsFile::append(std::string_view lines) {
  if (failed_) return;
  std::string_view rest = lines;
  while (!rest.empty()) {
    const ssize_t n =
        base::retry_on_eintr([&] { return ::write(fd_.get(), rest.data(), rest.size()); });
    if (n <= 0) {
      give_up(lines.substr(0, lines.size() - rest.size()),
              n < 0 ? base::os_error_text(errno) : std::string("the file took no more bytes"));
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  whole_bytes_ += lines.size();
  lines_ += static_cast<std::uint64_t>(std::count(lines.begin(), lines.end(), '\n'));
}

void EventsFile::give_up(std::string_view taken, const std::string& error) {
  failed_ = true;
  // The lines that went in whole stay; the torn one is cut off (cutting needs no space). Should
  // even that fail, the torn line is the file's last: nothing is appended after it.
  const std::size_t whole = taken.rfind('\n') == std::string_view::npos ? 0 : taken.rfind('\n') + 1;
  whole_bytes_ += whole;
  lines_ += static_cast<std::uint64_t>(std::count(taken.begin(), taken.begin() + whole, '\n'));
  const bool cut = ::ftruncate(fd_.get(), static_cast<off_t>(whole_bytes_)) == 0;
  const std::string torn = cut ? std::string()
                               : fmt::format(" (its last line is torn: cannot cut it off: {})",
                                             base::os_error_text(errno));
  (void)base::write_all(
      STDERR_FILENO,
      fmt::format("tessaloom: cannot append to {}: {}; it keeps the run's first {} event(s){} and "
                  "takes no more, while the output still gets every event\n",
                  base::path_text(path_), error, lines_, torn));
}

std::expected<void, std::string> TeeWriter::tee_write(std::string_view bytes) {
  (void)append_to_file(bytes);
  return write_output(bytes);
}

bool TeeWriter::append_to_file(std::string_view bytes) {
  if (!events_file_) return true;
  if (!bytes.empty()) events_file_->append(bytes);
  return !events_file_->failed();
}

std::expected<void, std::string> TeeWriter::write_output(std::string_view bytes) {
  // events.jsonl keeps the lines as they are; the output may be a terminal, which is shown the
  // controls an agent's text carries instead of obeying them.
  return output_->write_all(base::json_for_terminal(bytes));
}

std::expected<void, std::string> TeeWriter::flush() {
  return output_->flush();
}

EventEmitter new_event_emitter(std::string run_id, TeeWriter writer) {
  return new_event_emitter(std::move(run_id), std::move(writer), quillmere::collect_env_secrets());
}

EventEmitter new_event_emitter(std::string run_id, TeeWriter writer,
                               quillmere::SecretValues secrets) {
  EventEmitter emitter;
  emitter.stream = std::move(run_id);
  emitter.sink = std::make_shared<EventSink>(std::move(writer));
  emitter.filter = std::make_shared<const Filter>();
  emitter.secrets = std::make_shared<const quillmere::SecretValues>(std::move(secrets));
  return emitter;
}

EventEmitter clone_event_emitter(const EventEmitter& emitter) {
  return emitter;
}

EventEmitter with_event_filter(const EventEmitter& emitter, Filter filter) {
  EventEmitter copy = emitter;
  copy.filter = std::make_shared<const Filter>(std::move(filter));
  return copy;
}

EventEmitter scope_emitter_to_member(const EventEmitter& emitter, Labels labels) {
  // A member's copy keeps what the run stamped (its id and `--label` entries) unless the member's
  // own labels say otherwise.
  const Labels& own = emitter.labels;
  if (!labels.round) labels.round = own.round;
  if (!labels.run_id) labels.run_id = own.run_id;
  if (!labels.node) labels.node = own.node;
  if (!labels.step) labels.step = own.step;
  if (!labels.member) labels.member = own.member;
  if (!labels.persona) labels.persona = own.persona;
  for (const auto& [key, value] : own.extra) {
    if (labels.find_extra(key) == nullptr) labels.extra.emplace_back(key, value);
  }
  EventEmitter copy = clone_event_emitter(emitter);
  copy.labels = std::move(labels);
  return copy;
}

namespace {

// Whoever finds no write in progress writes every line gathered so far, batch after batch, each
// whole to events.jsonl first and then to the output; the others leave their line to it.
// Called by the writer with the lock held: writes what has gathered until nothing is left, then
// ends its turn.
void drain_pending(EventSink& sink, std::unique_lock<std::mutex>& lock) {
  std::string batch;
  while (!sink.pending.empty()) {
    batch.clear();
    batch.swap(sink.pending);
    lock.unlock();
    // The lines are in events.jsonl whatever becomes of the output; its failures are passed over.
    (void)sink.writer.tee_write(batch);
    (void)sink.writer.flush();
    lock.lock();
  }
  sink.writing = false;
  sink.written.notify_all();
}

// Room for a time's text ("YYYY-MM-DDTHH:MM:SS.mmmZ" and then some), made outside the lock.
constexpr std::size_t kStampRoom = 32;

// The event's time, read now: the text of the second is computed once per second.
std::string_view stamp_now(EventSink& sink) {
  const std::int64_t ms = std::max<std::int64_t>(base::unix_millis_now(), 0);
  const std::int64_t second = ms / 1000;
  if (second != sink.stamp_second) {
    sink.stamp_second = second;
    sink.stamp_text = base::format_rfc3339_millis(ms);
  } else {
    // "...SS.mmmZ": the milliseconds are the three digits before the closing Z.
    auto millis = static_cast<unsigned>(ms % 1000);
    char* digits = sink.stamp_text.data() + sink.stamp_text.size() - 4;
    digits[2] = static_cast<char>('0' + millis % 10);
    digits[1] = static_cast<char>('0' + millis / 10 % 10);
    digits[0] = static_cast<char>('0' + millis / 100);
  }
  return sink.stamp_text;
}

// Numbers and stamps the event whose line ends in `tail` and queues its line behind those
// numbered before it; called with the lock held. Fills in the envelope's `seq` and `ts`: the time
// `stamped` read under that same hold, else the time now.
void queue_line(EventSink& sink, Envelope& envelope, std::string_view tail,
                std::optional<std::string_view> stamped = std::nullopt) {
  const std::string_view ts = stamped ? *stamped : stamp_now(sink);
  envelope.seq = sink.last_seq.fetch_add(1) + 1;
  append_envelope_head(sink.pending, envelope.v, ts, envelope.stream, envelope.seq);
  sink.pending.append(tail);
  envelope.ts.assign(ts);
}

void write_line(EventSink& sink, Envelope& envelope, std::string_view tail) {
  std::unique_lock lock(sink.mutex);
  queue_line(sink, envelope, tail);
  if (sink.writing) return;
  sink.writing = true;
  drain_pending(sink, lock);
}

}  // namespace

void flush_event_sink(EventSink& sink) {
  std::unique_lock lock(sink.mutex);
  sink.written.wait(lock, [&] { return !sink.writing; });
  (void)sink.writer.flush();
}

bool events_file_failed(EventSink& sink) {
  std::unique_lock lock(sink.mutex);
  sink.written.wait(lock, [&] { return !sink.writing; });
  return sink.writer.events_file_failed();
}

namespace {

// The payload as an event keeps it: redacted and bounded.
base::Json kept_payload(const EventEmitter& emitter, base::Json payload) {
  static const quillmere::SecretValues kNoSecrets;
  payload =
      quillmere::redact_value(emitter.secrets ? *emitter.secrets : kNoSecrets, std::move(payload));
  return payload.is_object() ? quillmere::bound_fields(std::move(payload)) : base::Json::object();
}

// The event's labels: the copy's own, with the session rule applied and the base labels folded
// under them.
Labels event_labels(const EventEmitter& emitter, EventKind kind) {
  Labels labels = emitter.labels;
  apply_session_rule(emitter, kind, labels);
  fold_labels(emitter.base_labels, labels);
  return labels;
}

bool filter_passes(const EventEmitter& emitter, EventKind kind, const Labels& labels) {
  if (!emitter.filter || emitter.filter->empty()) return true;
  return filter_keeps(*emitter.filter, emitter.source, event_kind_name(kind),
                      dimension_object(emitter.phase, labels));
}

// An event labelled, redacted and bounded, not yet numbered nor stamped; whether the filter keeps
// it.
std::pair<Envelope, bool> prepare_envelope(const EventEmitter& emitter, EventKind kind,
                                           base::Json payload, std::vector<ArtifactRef> artifacts) {
  Envelope envelope;
  envelope.labels = event_labels(emitter, kind);
  envelope.payload = kept_payload(emitter, std::move(payload));

  const std::string_view kind_name = event_kind_name(kind);
  const bool keep = filter_passes(emitter, kind, envelope.labels);

  envelope.v = emitter.version;
  envelope.stream = emitter.stream;
  envelope.source = emitter.source;
  envelope.kind = std::string(kind_name);
  envelope.phase = emitter.phase;
  envelope.artifacts = std::move(artifacts);
  return {std::move(envelope), keep};
}

}  // namespace

Envelope emit_event(const EventEmitter& emitter, EventKind kind, base::Json payload,
                    std::vector<ArtifactRef> artifacts) {
  if (emitter.before_member_end &&
      (kind == EventKind::MemberSettled || kind == EventKind::MemberDied)) {
    (*emitter.before_member_end)(kind, payload);
  }
  auto [envelope, keep] = prepare_envelope(emitter, kind, std::move(payload), std::move(artifacts));
  if (!emitter.sink || !keep) {
    envelope.ts = base::now_rfc3339_millis();
    if (emitter.sink) envelope.seq = emitter.sink->last_seq.load() + 1;
    return envelope;
  }
  // Everything but the number and the time is written before the lock is taken, and the room
  // the time takes in the returned envelope is made then too.
  const std::string tail = write_envelope_tail(envelope);
  envelope.ts.reserve(kStampRoom);
  write_line(*emitter.sink, envelope, tail);
  return envelope;
}

bool emit_event_unless(const EventEmitter& emitter, EventKind kind, base::Json payload,
                       const std::function<bool()>& refused) {
  auto [envelope, keep] = prepare_envelope(emitter, kind, std::move(payload), {});
  if (!emitter.sink || !keep) return !refused();
  const std::string tail = write_envelope_tail(envelope);
  envelope.ts.reserve(kStampRoom);
  EventSink& sink = *emitter.sink;
  std::unique_lock lock(sink.mutex);
  // The time is read before the refusal is asked: whatever refuses the event from some moment on
  // refuses every one that would bear a later time.
  const std::string_view ts = stamp_now(sink);
  if (refused()) return false;
  queue_line(sink, envelope, tail, ts);
  if (sink.writing) return true;
  sink.writing = true;
  drain_pending(sink, lock);
  return true;
}

bool emitter_keeps(const EventEmitter& emitter, EventKind kind) {
  return filter_passes(emitter, kind, event_labels(emitter, kind));
}

bool emit_final_event(const EventEmitter& emitter, EventKind kind,
                      const std::function<base::Json(bool file_lacks_it)>& payload_for) {
  auto [envelope, keep] = prepare_envelope(emitter, kind, payload_for(false), {});
  if (!emitter.sink || !keep) return false;
  EventSink& sink = *emitter.sink;
  const std::string tail = write_envelope_tail(envelope);
  envelope.ts.reserve(kStampRoom);
  // Taken as the writer's turn once every earlier line is out, so that this line is the last;
  // numbered and stamped then, after every event queued before it.
  std::unique_lock lock(sink.mutex);
  sink.written.wait(lock, [&] { return !sink.writing; });
  sink.writing = true;
  queue_line(sink, envelope, tail);
  std::string line;
  line.swap(sink.pending);
  lock.unlock();
  const bool file_lacks_it = !sink.writer.append_to_file(line);
  if (file_lacks_it) {
    envelope.payload = kept_payload(emitter, payload_for(true));
    line = write_envelope_line(envelope);
  }
  (void)sink.writer.write_output(line);
  (void)sink.writer.flush();
  lock.lock();
  drain_pending(sink, lock);
  return file_lacks_it;
}

std::string sanitize_session_part(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-' || c == '_';
    if (kept) {
      out.push_back(c);
      ++pos;
      continue;
    }
    out.push_back('-');
    pos += std::max<std::size_t>(1, base::decode_utf8_at(text, pos).length);
  }
  return out;
}

std::optional<std::string> join_event_name(std::string_view stream, std::string_view member) {
  const std::string a = sanitize_session_part(stream);
  const std::string b = sanitize_session_part(member);
  const std::string full = a + "." + b;
  std::string name;
  if (full.size() <= kSessionNameBytes) {
    name = full;
  } else {
    std::string_view tail_a;
    std::string_view head_b;
    if (b.size() < kSessionHalfBytes + 1) {
      head_b = b;
      tail_a = std::string_view(a).substr(a.size() - (kSessionKeptBytes - b.size()));
    } else if (a.size() >= kSessionHalfBytes + 1) {
      tail_a = std::string_view(a).substr(a.size() - kSessionHalfBytes);
      head_b = std::string_view(b).substr(0, kSessionHalfBytes);
    } else {
      tail_a = a;
      head_b = std::string_view(b).substr(0, kSessionKeptBytes - a.size());
    }
    name = fmt::format("{}.{}-{:016x}", tail_a, head_b, fnv1a64(full));
  }
  const std::size_t first = name.find_first_not_of('.');
  if (first == std::string::npos) return std::nullopt;
  return name.substr(first);
}

}  // namespace tessaloom
