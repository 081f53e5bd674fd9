// The command-provider request: five operations written by hand, key by key, so that the bytes a
// command reads depend on nothing but this file.
#include "judge/command/provider_request.hpp"

#include <array>
#include <cmath>

#include "base/json/compact_object.hpp"
#include "base/json/json_writer.hpp"
#include "judge/note/note.hpp"

namespace vantorel {
namespace {

std::string_view judge_kind_word(JudgeKind kind) {
  return kind == JudgeKind::numeric ? "numeric" : "boolean";
}

// A scale bound: always with a fraction or an exponent, and null when it is not a number the
// protocol can carry.
std::string bound_text(double value) {
  // JSON has no literal for infinity or NaN, so writing one as a number would make the whole
  // request unreadable to the command.
  return std::isfinite(value) ? base::format_shortest_double(value) : "null";
}

// Absent optional fields leave out their key, while `kind` and `index` are written for each event.
// The input is inserted as JSON, not as a quoted string, so the command sees the structure the
// tool was called with.
void append_tool_event(std::string& out, const ToolEvent& event) {
  base::CompactObject o(out);
  o.text("kind", event.kind);
  o.text_if("name", event.name);
  if (event.input) o.json("input", *event.input);
  o.text_if("output", event.output);
  o.u64("index", event.index);
  o.text_if("tool_call_id", event.tool_call_id);
  o.close();
}

// `content` is written even when empty; `events` appears only when there is at least one, so a
// command must not count on that key.
void append_message(std::string& out, const TranscriptMessage& message) {
  base::CompactObject o(out);
  o.text("role", message_role_word(message.role));
  o.text("content", message.content);
  if (!message.events.empty()) {
    o.list("events", message.events, append_tool_event);
  }
  o.close();
}

// The inner object is finished in a string of its own and then inserted raw, because `text` would
// quote it. The addressee and `delivered_to` are written separately, as they are separate fields
// of the note and may differ.
std::string delivered_note(const DeliveredNote& note) {
  std::string inner;
  base::CompactObject n(inner);
  n.text("addressee", note_addressee_word(note.addressee));
  n.text("text", note.text);
  n.text_if("criterion", note.criterion);
  n.close();
  std::string out;
  base::CompactObject o(out);
  o.raw("note", inner);
  o.text("delivered_to", note_addressee_word(note.delivered_to));
  o.close();
  return out;
}

// Gives {"outcome":"taken"} for a normal turn, and for a lost one the cause, plus the harness when
// it is known.
std::string turn_outcome(const std::optional<LostTurn>& lost) {
  std::string out;
  base::CompactObject o(out);
  if (lost) {
    o.text("outcome", "lost");
    o.text("cause", lost->cause);
    o.text_if("harness", lost->harness);
  } else {
    o.text("outcome", "taken");
  }
  o.close();
  return out;
}

void session_if(base::CompactObject& o, const std::optional<std::string_view>& session) {
  if (session) o.text("session", *session);
}

// These overloads add keys to an object that `write_provider_request` has opened and will close,
// so they must not close `o` themselves. The skill is a nested object and is closed before it is
// inserted.
void write(base::CompactObject& o, const RespondRequest& r) {
  o.text("op", "respond");
  std::string skill;
  base::CompactObject s(skill);
  s.text("name", r.skill.name);
  s.text("path", r.skill.path);
  s.text("instructions", r.skill.instructions);
  s.close();
  o.raw("skill", skill);
  o.list("messages", r.messages, append_message);
  session_if(o, r.session);
}

void write(base::CompactObject& o, const UserRequest& r) {
  o.text("op", "user");
  o.text("persona", r.persona);
  o.list("messages", r.messages, append_message);
  session_if(o, r.session);
}

void write(base::CompactObject& o, const SupervisorRequest& r) {
  const SupervisorQuery& q = r.query;
  o.text("op", "supervisor");
  o.text("task", q.task);
  o.text("persona", q.persona);
  o.text_if("done_when", q.criterion);
  // Always written, as an empty string when there is no worktree, unlike the `worktree` key of a
  // judge's evidence, which is then left out.
  o.text("worktree", q.worktree.value_or(std::string()));
  o.text("history_name", q.history_name);
  if (!q.notes.empty()) {
    o.list("notes", q.notes,
           [](std::string& into, const DeliveredNote& note) { into += delivered_note(note); });
  }
  o.raw("turn", turn_outcome(q.lost));
  o.list("messages", r.messages, append_message);
  session_if(o, r.session);
}

// Judge and assess requests carry no `session`, unlike the other three operations.
void write(base::CompactObject& o, const JudgeRequest& r) {
  o.text("op", "judge");
  o.text("kind", judge_kind_word(r.kind));
  o.text("criterion", r.criterion);
  // Bounds go in raw, since they are already JSON numbers or null: a scale from 0 to 10 gives
  // "min":0.0,"max":10.0.
  if (r.kind == JudgeKind::numeric && r.scale) {
    o.raw("min", bound_text(r.scale->first));
    o.raw("max", bound_text(r.scale->second));
  }
  o.list("messages", r.messages, append_message);
  if (r.evidence) {
    std::string evidence;
    base::CompactObject e(evidence);
    if (r.evidence->worktree) e.text("worktree", *r.evidence->worktree);
    // Written whenever there is evidence, even as an empty list, while the worktree and artifacts
    // appear only when present. Evidence with just a worktree "/w" gives
    // {"worktree":"/w","history_files":[]}.
    e.text_list("history_files", r.evidence->history_files);
    if (!r.evidence->artifacts.empty()) e.text_list("artifacts", r.evidence->artifacts);
    e.close();
    o.raw("evidence", evidence);
  }
}

void write(base::CompactObject& o, const AssessRequest& r) {
  o.text("op", "assess");
  o.text("prompt", r.prompt);
  o.list("messages", r.messages, append_message);
}

}  // namespace

std::string write_provider_request(const Request& request) {
  std::string out;
  base::CompactObject o(out);
  // The request's type picks the `write` overload at compile time, so a new alternative in
  // `Request` without an overload does not compile.
  std::visit([&](const auto& r) { write(o, r); }, request);
  // Must come before the return, because closing appends the end of the object to `out`.
  o.close();
  return out;
}

// A scale given with a boolean query is not copied, so the request holds one exactly when the
// query is numeric.
std::expected<JudgeRequest, ProviderError> make_judge_query(
    const JudgeQuery& query, std::span<const TranscriptMessage> messages,
    std::optional<RequestEvidence> evidence) {
  JudgeRequest request{query.kind, query.criterion, std::nullopt, messages, std::move(evidence)};
  if (query.kind == JudgeKind::numeric) {
    if (!query.scale)
      return std::unexpected(ProviderError::invalid(std::string(kNumericQueryNeedsScale)));
    request.scale = query.scale;
  }
  return request;
}

}  // namespace vantorel
