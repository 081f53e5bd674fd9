// How a member engine's outcome becomes the outcome the run record keeps.
#include "app/run/engine_outcome.hpp"

namespace tessaloom {
namespace {
template <typename... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};
}  // namespace

MemberOutcome outcome_for_record(const EngineOutcome& outcome) {
  return std::visit(
      Overloaded{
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

}  // namespace tessaloom
