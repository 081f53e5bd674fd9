// The envelope: one event as a line of the stream, with the kinds of event it may carry and the
// fixed order of its keys.
#include "app/event/envelope.hpp"

#include <array>

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "base/json/json_writer.hpp"

namespace tessaloom {

namespace {

// One row of the kind table: the text that stands for a kind in an envelope, and the answer
// `kind_carries_session` gives for it.
struct KindRow {
  std::string_view name;
  bool session;
};

// The rows must stand in the order of the `EventKind` values, because lookups use the value as an
// index and nothing compares the two. Swapping two rows still compiles but writes the wrong name.
// A row too few compiles as well and leaves an empty name at the end.
constexpr std::array<KindRow, kEventKindCount> kKinds{{
    {"graph-started", false},
    {"member-started", false},
    {"pre-turn-context", false},
    {"turn-started", true},
    {"turn-activity", true},
    {"turn-message", true},
    {"turn-completed", true},
    {"judge-decided", false},
    {"turn-interrupted", true},
    {"member-heartbeat", false},
    {"fallback-advanced", false},
    {"bridlewick-session", false},
    {"member-died", false},
    {"cron-fired", false},
    {"cron-reset", false},
    {"member-settled", false},
    {"graph-settled", false},
}};

}  // namespace

// Indexes without a range check, so `kind` must be one of the enum's 17 values.
std::string_view event_kind_name(EventKind kind) {
  return kKinds[static_cast<std::size_t>(kind)].name;
}

// A linear search whose row index becomes the enum value: "turn-started" is found at index 3,
// which is `TurnStarted`.
std::optional<EventKind> parse_event_kind(std::string_view name) {
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (kKinds[i].name == name) return static_cast<EventKind>(i);
  }
  return std::nullopt;
}

bool kind_carries_session(EventKind kind) {
  return kKinds[static_cast<std::size_t>(kind)].session;
}

// Leaves the object open after `seq`, as in `..."seq":7`. The tail begins with a comma and closes
// the brace, so neither part is valid JSON alone.
void append_envelope_head(std::string& out, std::uint32_t v, std::string_view ts,
                          std::string_view stream, std::uint64_t seq) {
  fmt::format_to(std::back_inserter(out), "{{\"v\":{},\"ts\":", v);
  base::append_json_string(out, ts);
  out.append(",\"stream\":");
  base::append_json_string(out, stream);
  fmt::format_to(std::back_inserter(out), ",\"seq\":{}", seq);
}

std::string write_envelope_tail(const Envelope& e) {
  std::string out;
  out.reserve(224);
  out.append(",\"source\":");
  base::append_json_string(out, e.source);
  out.append(",\"kind\":");
  base::append_json_string(out, e.kind);
  if (e.phase) {
    out.append(",\"phase\":");
    base::append_json_string(out, *e.phase);
  }
  out.append(",\"labels\":");
  write_labels_json(out, e.labels);
  out.append(",\"payload\":");
  // A payload that is not an object, null included, is replaced by `{}`, so readers find an object
  // under this key.
  if (e.payload->is_object()) {
    base::append_compact_json(out, e.payload);
  } else {
    out.append("{}");
  }
  out.append(",\"artifacts\":[");
  bool first = true;
  for (const auto& artifact : e.artifacts) {
    if (!first) out.push_back(',');
    first = false;
    out.append("{\"id\":");
    base::append_json_string(out, artifact.id);
    out.append(",\"kind\":");
    base::append_json_string(out, artifact.kind);
    // In the format string `{}` takes the byte count and the `}}` after it is one literal brace,
    // closing the artifact.
    fmt::format_to(std::back_inserter(out), ",\"bytes\":{}}}", artifact.bytes);
  }
  out.append("]}\n");
  return out;
}

std::string write_envelope_line(const Envelope& e) {
  std::string out;
  out.reserve(256);
  append_envelope_head(out, e.v, e.ts, e.stream, e.seq);
  out.append(write_envelope_tail(e));
  return out;
}

}  // namespace tessaloom
