// The deterministic text rendering of the event stream (`--output text`): one line per event,
// built from the same envelopes, never separate content.
#include "app/event/text_renderer.hpp"

#include <limits>

#include <fmt/format.h>

#include "app/event/envelope.hpp"
#include "base/error/try.hpp"
#include "base/json/json_reader.hpp"
#include "base/json/json_writer.hpp"
#include "base/text/quote.hpp"
#include "base/text/utf8.hpp"

namespace tessaloom {
namespace {

// Objects and arrays of a line nest at most this deep, the line's own object counted.
constexpr std::size_t kMaxLineDepth = 127;

// Accepts a non-negative integer whether it is stored as unsigned or signed: 7 passes in both
// forms, while -1, 7.5 and "7" give nothing.
std::optional<std::uint64_t> read_u64(const base::Json& value) {
  if (!value.is_number_unsigned()) {
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
      return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    return std::nullopt;
  }
  return value.get<std::uint64_t>();
}

std::optional<ArtifactRef> read_artifact(const base::Json& value) {
  ArtifactRef artifact;
  if (value.is_array()) {
    // The array form is positional, id, kind and byte count, as in `["a1", "log", 12]`. The length
    // is tested first, so the indexing below stays in range.
    if (value.size() != 3 || !value[0].is_string() || !value[1].is_string()) return std::nullopt;
    auto bytes = read_u64(value[2]);
    if (!bytes) return std::nullopt;
    return ArtifactRef{value[0].get<std::string>(), value[1].get<std::string>(), *bytes};
  }
  // Exactly three entries together with the three lookups below mean that an object with an extra
  // key is refused, as is one with a key missing.
  if (!value.is_object() || value.size() != 3) return std::nullopt;
  const auto id = value.find("id");
  const auto kind = value.find("kind");
  const auto bytes = value.find("bytes");
  if (id == value.end() || kind == value.end() || bytes == value.end()) return std::nullopt;
  if (!id->is_string() || !kind->is_string()) return std::nullopt;
  auto count = read_u64(*bytes);
  if (!count) return std::nullopt;
  return ArtifactRef{id->get<std::string>(), kind->get<std::string>(), *count};
}

// The first line of a text: up to its first "\n", without a "\r" right before it.
std::string_view first_line(std::string_view text) {
  const std::size_t newline = text.find('\n');
  if (newline == std::string_view::npos) return text;
  // The slice keeps its newline so that `trim_line_end` sees a complete line end: "a\r\nb" is cut
  // to "a\r\n" and then to "a".
  return trim_line_end(text.substr(0, newline + 1));
}

// Null means the key is absent; a key that holds JSON null gives a valid pointer, so callers test
// for that themselves. The pointer leads into the envelope's payload and must not outlive it.
const base::Json* payload_value(const Envelope& e, std::string_view key) {
  const auto it = e.payload->find(key);
  return it == e.payload->end() ? nullptr : &*it;
}

bool payload_is_true(const Envelope& e, std::string_view key) {
  const auto* value = payload_value(e, key);
  // Only a JSON `true` counts. An absent key, null, 1 and the string "true" all read as false.
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

std::string usage_text(const base::Json& usage, std::string_view key) {
  const auto it = usage.find(key);
  // Absent and null both show as "-", so an unknown count or cost is not mistaken for 0.
  if (it == usage.end() || it->is_null()) return "-";
  std::string out;
  base::append_compact_json(out, *it);
  return out;
}

std::string detail_for(const Envelope& e, EventKind kind) {
  const auto text = [&](std::string_view key) { return payload_text(e, key); };
  // There is no `default`, so a compiler that warns about unhandled enum values can point out a
  // kind without a case. Such a kind falls through to the empty detail at the end, and its line
  // then stops after the kind name.
  switch (kind) {
    case EventKind::GraphStarted:
      return text("name");
    case EventKind::MemberStarted:
      return text("engine");
    case EventKind::PreTurnContext: {
      const std::string s = fmt::format("{} {}", text("label"), text("outcome"));
      const std::string detail = text("detail");
      // A detail takes the place of the byte count, and only its first line is used, to keep the
      // event on one line.
      if (!detail.empty()) return fmt::format("{}: {}", s, first_line(detail));
      return fmt::format("{} ({} bytes)", s, text("bytes"));
    }
    case EventKind::TurnStarted:
      return turn_text(e);
    case EventKind::TurnActivity: {
      std::string a = text("name");
      // `name` is null in the payload when the tool is unknown, which reads as empty here. With
      // name `grep`, no detail and the output "3 hits\nmore", the result is `grep 3 hits`.
      if (a.empty()) a = text("kind");
      std::string b = text("detail");
      if (b.empty()) b = std::string(first_line(text("output")));
      return join_present(a, b);
    }
    case EventKind::TurnMessage:
      return join_present(turn_text(e), first_line(text("text")));
    case EventKind::TurnCompleted: {
      std::string u;
      // Without a usage object `u` stays empty and only the turn is shown. Otherwise a line may
      // read `turn 2 (agent) in=10 out=5 cache_r=- cache_w=- cost=-`.
      if (const auto* usage = payload_value(e, "usage"); usage != nullptr && usage->is_object()) {
        u = fmt::format("in={} out={} cache_r={} cache_w={} cost={}",
                        usage_text(*usage, "input_tokens"), usage_text(*usage, "output_tokens"),
                        usage_text(*usage, "cache_read_tokens"),
                        usage_text(*usage, "cache_write_tokens"), usage_text(*usage, "cost_usd"));
      }
      return join_present(turn_text(e), u);
    }
    case EventKind::JudgeDecided:
      return fmt::format("turn {} {} ({}) {}: {}", text("turn"), text("judge"), text("kind"),
                         text("decision"), first_line(text("reason")));
    case EventKind::TurnInterrupted: {
      if (payload_is_true(e, "delivered")) {
        return fmt::format("delivered ({} bytes)", text("input_bytes"));
      }
      const std::string reason = text("reason");
      return reason.empty() ? std::string("not delivered") : "not delivered: " + reason;
    }
    case EventKind::MemberHeartbeat:
      return "alive";
    case EventKind::FallbackAdvanced:
      return fmt::format("{} ({})", text("identity"), text("reason"));
    case EventKind::BridlewickSession:
      return fmt::format("{} turn {} {}", text("role"), text("turn"), text("history_id"));
    case EventKind::MemberDied: {
      const std::string s = fmt::format("{} ({})", text("rule"), text("cause"));
      const std::string detail = text("detail");
      return detail.empty() ? s : fmt::format("{}: {}", s, first_line(detail));
    }
    case EventKind::CronFired:
      return "fired";
    case EventKind::CronReset:
      return "clock restarted";
    case EventKind::MemberSettled: {
      const std::string w = payload_is_true(e, "completed") ? "completed" : "incomplete";
      // `settled_reason` is consulted only when `completion_reason` is absent, null or empty.
      std::string reason = text("completion_reason");
      if (reason.empty()) reason = text("settled_reason");
      return reason.empty() ? w : fmt::format("{}: {}", w, reason);
    }
    case EventKind::GraphSettled: {
      // Every member that did not settle, with how it ended: a member skipped for its deps emits
      // no event of its own, so this line is the only one that names it.
      std::string line = fmt::format("exit {}", text("exit_code"));
      // With exit code 1 and members `{"a": "settled", "b": "skipped"}` the line reads `exit 1; b
      // skipped`. An ending that is not a string is shown as compact JSON.
      if (const auto* members = payload_value(e, "members"); members && members->is_object()) {
        for (const auto& [name, ending] : members->items()) {
          if (ending.is_string() && ending.get_ref<const std::string&>() == "settled") continue;
          std::string shown;
          if (ending.is_string()) {
            shown = ending.get<std::string>();
          } else {
            base::append_compact_json(shown, ending);
          }
          line += fmt::format("; {} {}", name, shown);
        }
      }
      return line;
    }
  }
  return {};
}

}  // namespace

std::optional<Envelope> read_envelope_line(std::string_view line) {
  // Text that does not parse, or nests too deep, gives no envelope; `render_envelope_line` then
  // shows the line itself.
  auto parsed = base::parse_json(line, base::JsonReadOptions{.max_depth = kMaxLineDepth});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const base::Json& object = *parsed;
  Envelope e;
  // A flag per required key, because a value cannot tell whether its key was there: 0 is a valid
  // `seq` and an empty string a valid `ts`. `phase`, `labels`, `payload` and `artifacts` may be
  // missing.
  bool has_v = false, has_ts = false, has_stream = false, has_seq = false, has_source = false,
       has_kind = false;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& key = it.key();
    const base::Json& value = it.value();
    if (key == "v") {
      auto v = read_u64(value);
      // Tested before the narrowing cast, which would otherwise turn 4294967296 into version 0.
      if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
      e.v = static_cast<std::uint32_t>(*v);
      has_v = true;
    } else if (key == "seq") {
      auto seq = read_u64(value);
      if (!seq) return std::nullopt;
      e.seq = *seq;
      has_seq = true;
    } else if (key == "ts" || key == "stream" || key == "source" || key == "kind") {
      if (!value.is_string()) return std::nullopt;
      std::string text = value.get<std::string>();
      if (key == "ts")
        e.ts = std::move(text), has_ts = true;
      else if (key == "stream")
        e.stream = std::move(text), has_stream = true;
      else if (key == "source")
        e.source = std::move(text), has_source = true;
      else
        e.kind = std::move(text), has_kind = true;
    } else if (key == "phase") {
      if (value.is_string())
        e.phase = value.get<std::string>();
      else if (!value.is_null())
        return std::nullopt;
    } else if (key == "labels") {
      if (!value.is_object()) return std::nullopt;
      auto labels = labels_from_value(value);
      if (!labels) return std::nullopt;
      e.labels = std::move(*labels);
    } else if (key == "payload") {
      if (!value.is_object()) return std::nullopt;
      e.payload = value;
    } else if (key == "artifacts") {
      if (!value.is_array()) return std::nullopt;
      for (const auto& element : value) {
        auto artifact = read_artifact(element);
        if (!artifact) return std::nullopt;
        e.artifacts.push_back(std::move(*artifact));
      }
    } else {
      // One unknown key refuses the whole line. A key added to the envelope has to be read here
      // too, or its events stop being rendered and appear as raw JSON.
      return std::nullopt;
    }
  }
  if (!has_v || !has_ts || !has_stream || !has_seq || !has_source || !has_kind) {
    return std::nullopt;
  }
  return e;
}

std::string payload_text(const Envelope& envelope, std::string_view key) {
  const auto* value = payload_value(envelope, key);
  if (value == nullptr || value->is_null()) return {};
  // Strings come back without quotes, other values as compact JSON: "abc" gives `abc` and 3 gives
  // `3`. Absent and null both give empty text, which callers use as their test for a missing
  // value.
  if (value->is_string()) return value->get<std::string>();
  std::string out;
  base::append_compact_json(out, *value);
  return out;
}

std::string turn_text(const Envelope& envelope) {
  const std::string turn = payload_text(envelope, "turn");
  // The test is on the text and not on the number, so turn 0 still shows as `turn 0`.
  if (turn.empty()) return {};
  const std::string role = payload_text(envelope, "role");
  return role.empty() ? fmt::format("turn {}", turn) : fmt::format("turn {} ({})", turn, role);
}

std::string join_present(std::string_view a, std::string_view b) {
  // An empty side is dropped along with the space, so the result has no stray blank at either end.
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  return fmt::format("{} {}", a, b);
}

std::string_view trim_line_end(std::string_view text) {
  // A "\r" is removed only as part of a line end: "a\r\n" gives "a", but "a\r" is left alone. At
  // most one line end goes, so "a\n\n" gives "a\n".
  if (!text.ends_with('\n')) return text;
  text.remove_suffix(1);
  if (text.ends_with('\r')) text.remove_suffix(1);
  return text;
}

std::string render_event_text(const Envelope& envelope) {
  // Events without a member label are shown as coming from `graph`.
  const std::string who = envelope.labels.member ? *envelope.labels.member : "graph";
  const auto kind = parse_event_kind(envelope.kind);
  const std::string detail = kind ? detail_for(envelope, *kind) : std::string();
  if (detail.empty()) return fmt::format("{} {} {}", envelope.ts, who, envelope.kind);
  return fmt::format("{} {} {} {}", envelope.ts, who, envelope.kind, detail);
}

std::expected<void, std::string> render_envelope_line(OutputWriter& out, std::string_view line) {
  const auto envelope = read_envelope_line(line);
  // A line that is no envelope and an envelope of an unknown kind are treated alike: the line is
  // passed on as it came, apart from its control characters, so nothing is silently dropped.
  const bool renders = envelope && parse_event_kind(envelope->kind);
  // Every text here may come from what an agent read (a file, a page, a tool's output), so the
  // operator's terminal is shown its control characters and never obeys them.
  std::string text = base::visible_controls(renders ? render_event_text(*envelope) : line);
  // Added after the control characters were made visible, so that the line's own end stays a real
  // newline.
  text.push_back('\n');
  return out.write_all(text);
}

std::expected<std::size_t, std::string> TextRenderer::write(std::string_view bytes) {
  pending_.append(base::utf8_lossy(bytes));
  std::size_t newline;
  while ((newline = pending_.find('\n')) != std::string::npos) {
    // Copied out before the erase, which would invalidate a view. The line also leaves `pending_`
    // before it is rendered, so after a failed write it is not tried again, while the lines behind
    // it stay queued.
    const std::string line = pending_.substr(0, newline);
    pending_.erase(0, newline + 1);
    if (line.empty()) continue;
    BASE_TRY_VOID(render_envelope_line(*out_, line));
  }
  // The whole input counts as taken, because an unfinished line waits in `pending_` for the next
  // call. The count is in input bytes, not in cleaned or rendered text, since `write_all` uses it
  // to advance through its own buffer.
  return bytes.size();
}

std::expected<void, std::string> TextRenderer::flush() {
  // A last line without a newline is rendered here. Flushing in the middle of a line therefore
  // splits it, and its two halves are rendered as separate lines.
  if (!pending_.empty()) {
    const std::string line = std::move(pending_);
    // A moved-from string has unspecified contents, so it is cleared before later writes append to
    // it.
    pending_.clear();
    BASE_TRY_VOID(render_envelope_line(*out_, line));
  }
  return out_->flush();
}

}  // namespace tessaloom
