#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/event/labels.hpp"
#include "base/json/json_box.hpp"
#include "base/json/json_fwd.hpp"
#include "base/json/json_writer.hpp"

namespace tessaloom {

// The kind of an event; the value is the kind's position in the kind table.
enum class EventKind : std::uint8_t {
  GraphStarted = 0,
  MemberStarted = 1,
  PreTurnContext = 2,
  TurnStarted = 3,
  TurnActivity = 4,
  TurnMessage = 5,
  TurnCompleted = 6,
  JudgeDecided = 7,
  TurnInterrupted = 8,
  MemberHeartbeat = 9,
  FallbackAdvanced = 10,
  BridlewickSession = 11,
  MemberDied = 12,
  CronFired = 13,
  CronReset = 14,
  MemberSettled = 15,
  GraphSettled = 16,
};

inline constexpr std::size_t kEventKindCount = 17;

// The `source` of every envelope this program writes.
inline constexpr std::string_view kEventSource = "loomweave";

// The kind's name as envelopes carry it ("graph-started", ...).
std::string_view event_kind_name(EventKind kind);

// The kind whose name equals `name` byte for byte, or nothing.
std::optional<EventKind> parse_event_kind(std::string_view name);

// Whether the kind's events receive the `session` label on a member's emitter.
bool kind_carries_session(EventKind kind);

// Something an event points to.
struct ArtifactRef {
  std::string id;
  std::string kind;
  std::uint64_t bytes = 0;

  bool operator==(const ArtifactRef&) const = default;
};

// One event as built and written. `kind` holds the kind's name.
struct Envelope {
  std::uint32_t v = 1;
  std::string ts;
  std::string stream;
  std::uint64_t seq = 0;
  std::string source;
  std::string kind;
  std::optional<std::string> phase;
  Labels labels;
  base::JsonBox payload = base::JsonBox::object();
  std::vector<ArtifactRef> artifacts;
};

// The envelope as one compact JSON line ending in a newline, keys in the fixed order
// v, ts, stream, seq, source, kind, phase (when present), labels, payload, artifacts.
std::string write_envelope_line(const Envelope& envelope);

// The same line in two parts, for a writer that stamps an event's number and time at the moment
// it queues the line, after the rest was written: the head (`{"v":..,"ts":..,"stream":..,"seq":..`)
// appended to `out`, and the tail (from `,"source":` to the newline), which holds the rest.
void append_envelope_head(std::string& out, std::uint32_t v, std::string_view ts,
                          std::string_view stream, std::uint64_t seq);
std::string write_envelope_tail(const Envelope& envelope);

}  // namespace tessaloom
