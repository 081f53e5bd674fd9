// How a member engine's outcome becomes the outcome the run record keeps.
#include "app/run/engine_outcome.hpp"
#include "base/json/json.hpp"
#include "base/variant/overloaded.hpp"

namespace tessaloom {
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
  write_member_ended(
      member_dir, outcome_for_record(outcome),
      died != nullptr ? std::optional(failure_cause_word(died->disposition.cause)) : std::nullopt);
}

void note_member_ended(const std::filesystem::path& member_dir, EventKind kind,
                       const base::Json& payload) {
  if (!payload.is_object()) return;
  if (kind == EventKind::MemberSettled) {
    const auto completed = payload.find("completed");
    const bool settled =
        completed != payload.end() && completed->is_boolean() && completed->get<bool>();
    write_member_ended(
        member_dir,
        settled ? MemberOutcome{outcome::Settled{}} : MemberOutcome{outcome::Incomplete{}},
        std::nullopt);
    return;
  }
  if (kind != EventKind::MemberDied) return;
  const auto text = [&payload](const char* key) {
    const auto found = payload.find(key);
    return found != payload.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  const std::optional<LivenessRule> rule = parse_liveness_rule(text("rule"));
  if (!rule) return;
  const std::string cause = text("cause");
  if (*rule == LivenessRule::Unstartable) {
    write_member_ended(member_dir, outcome::Unstartable{text("detail")}, std::nullopt);
    return;
  }
  write_member_ended(member_dir, outcome::Died{*rule},
                     cause.empty() ? std::nullopt : std::optional<std::string_view>(cause));
}

}  // namespace tessaloom
