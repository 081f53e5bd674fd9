/*
 * Routes a parsed command to the function that carries it out, by visiting the variant with one
 * lambda per alternative. The arguments travel by reference out of the command held here, and the
 * environment snapshot and standard streams are passed on to the handlers that take them.
 */
#include "app/cli/dispatch.hpp"

#include <fmt/format.h>

#include <iostream>
#include <string_view>

#include "app/verbs/cancel.hpp"
#include "app/verbs/detach.hpp"
#include "app/verbs/history.hpp"
#include "app/verbs/interrupt_verb.hpp"
#include "app/verbs/persona_verbs.hpp"
#include "app/verbs/run.hpp"
#include "app/verbs/trigger.hpp"
#include "app/verbs/validate.hpp"

namespace tessaloom {
namespace {

// Inherits the call operators of several lambdas and brings them into one overload set, so that
// std::visit can pick the lambda by the type of the held alternative.
template <typename... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};

// The answer of a subcommand whose handler has not been connected to this build.
AppResult<std::uint32_t> not_built_yet(std::string_view verb) {
  return std::unexpected(
      AppError::config(fmt::format("`{}` is not available in this build yet", verb)));
}

}  // namespace

// One case per subcommand; each calls that subcommand's handler with its record.
AppResult<std::uint32_t> dispatch_command(CliCommand command, const EnvSnapshot& env) {
  // There is no catch-all lambda, so a new alternative of `CliCommand` fails to compile until it
  // gets a case here. std::visit also requires the same result type from each lambda. `command` is
  // visited as an lvalue, which is why the parameters can be non-const references.
  return std::visit(Overloaded{
                        [&](cmd::Run& c) -> AppResult<std::uint32_t> {
                          if (c.args.detach) return run_detached(c.args, env, std::cout);
                          return run_streamed(c.args, env);
                        },
                        [&](cmd::Validate& c) { return validate_command(c.args, env, std::cout); },
                        [&](cmd::Trigger& c) {
                          // Trigger and reset-timer differ only in the signal they send; the run
                          // and member are passed in the same way.
                          return send_schedule_signal(c.args.run, c.args.member, env,
                                                      ScheduleSignal::Trigger, std::cout);
                        },
                        [&](cmd::ResetTimer& c) {
                          return send_schedule_signal(c.args.run, c.args.member, env,
                                                      ScheduleSignal::Reset, std::cout);
                        },
                        [&](cmd::Cancel& c) { return cancel_command(c.args, env, std::cout); },
                        [&](cmd::Interrupt& c) { return run_interrupt_verb(c.args, env); },
                        [&](cmd::History& c) { return history_command(c.args, env, std::cout); },
                        [&](cmd::Health&) { return not_built_yet("health"); },
                        [&](cmd::Smoke&) { return not_built_yet("smoke"); },
                        [&](cmd::Sweep&) { return not_built_yet("sweep"); },
                        [&](cmd::Persona& c) { return run_persona(c.args, std::cout, std::cerr); },
                    },
                    command);
}

}  // namespace tessaloom
