// How a member engine's outcome becomes the outcome the run record keeps.
#include "app/run/engine_outcome.hpp"
#include "base/json/json.hpp"
#include "base/variant/overloaded.hpp"

namespace tessaloom {
// Maps a member's end onto the record written in its directory, from two sources: the engine's
// outcome in memory, or an event's kind and JSON payload. Both `note_member_ended` overloads
// finish in `write_member_ended`, which takes the outcome and, for a death, an optional cause
// word. The payload route goes through `ended_record_of`, and a payload that yields no record
// writes nothing.
MemberOutcome outcome_for_record(const EngineOutcome& outcome) {
  return std::visit(
      base::Overloaded{
          [](const engine_outcome::Settled&) -> MemberOutcome { return outcome::Settled{}; },
          [](const engine_outcome::Incomplete&) -> MemberOutcome { return outcome::Incomplete{}; },
          [](const engine_outcome::Died& d) -> MemberOutcome {
            return outcome::Died{d.disposition.rule};
          },
          [](const engine_outcome::Unstartable& u) -> MemberOutcome {
            return outcome::Unstartable{u.text};
          },
      },
      outcome);
}

void note_member_ended(const std::filesystem::path& member_dir, const EngineOutcome& outcome) {
  const auto* died = std::get_if<engine_outcome::Died>(&outcome);
  // `outcome_for_record` keeps only the rule of a death, so the cause has to be passed beside it.
  write_member_ended(
      member_dir, outcome_for_record(outcome),
      died != nullptr ? std::optional(failure_cause_word(died->disposition.cause)) : std::nullopt);
}

std::optional<EndedRecord> ended_record_of(EventKind kind, const base::Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  if (kind == EventKind::MemberSettled) {
    const auto completed = payload.find("completed");
    // A `completed` that is missing or not a boolean counts as false, so a doubtful payload is
    // recorded as incomplete, never as settled.
    const bool settled =
        completed != payload.end() && completed->is_boolean() && completed->get<bool>();
    return EndedRecord{
        settled ? MemberOutcome{outcome::Settled{}} : MemberOutcome{outcome::Incomplete{}},
        std::nullopt};
  }
  if (kind != EventKind::MemberDied) return std::nullopt;
  const auto text = [&payload](const char* key) {
    const auto found = payload.find(key);
    return found != payload.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  const std::optional<LivenessRule> rule = parse_liveness_rule(text("rule"));
  if (!rule) return std::nullopt;
  // A member that could not start also arrives as `MemberDied`; only its rule tells it apart, and
  // its text comes from `detail`, empty if absent.
  if (*rule == LivenessRule::Unstartable) {
    return EndedRecord{outcome::Unstartable{text("detail")}, std::nullopt};
  }
  std::string cause = text("cause");
  // `text` gives an empty string for a missing key, so an absent and an empty cause both become no
  // cause.
  return EndedRecord{outcome::Died{*rule},
                     cause.empty() ? std::nullopt : std::optional<std::string>(std::move(cause))};
}

void write_ended_record(const std::filesystem::path& member_dir, const EndedRecord& record) {
  // The view points into `record`, which outlives the call.
  write_member_ended(member_dir, record.outcome,
                     record.cause ? std::optional<std::string_view>(*record.cause) : std::nullopt);
}

void note_member_ended(const std::filesystem::path& member_dir, EventKind kind,
                       const base::Json& payload) {
  if (auto record = ended_record_of(kind, payload)) write_ended_record(member_dir, *record);
}

}  // namespace tessaloom
