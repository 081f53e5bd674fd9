// How a member engine's outcome becomes the outcome the run record keeps.
#include "app/run/engine_outcome.hpp"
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

}  // namespace tessaloom
