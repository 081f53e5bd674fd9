// The host's overrides of a judge configuration, laid over the parsed document before it is
// validated.
#include "judge/config/config_overrides.hpp"

namespace vantorel {
namespace {

// Copies each override that holds a value onto its target and leaves the target alone otherwise,
// so an override can replace a value but not unset it. The user's four values come last, since
// they may need a user record created first.
template <class T>
void replace(std::optional<T>& target, const std::optional<T>& value) {
  if (value) target = *value;
}

}  // namespace

void apply_config_overrides(Config& config, const ConfigOverrides& overrides) {
  replace(config.provider.judge_config, overrides.judge_config);
  if (overrides.provider) config.provider.kind = *overrides.provider;
  replace(config.skill, overrides.skill);
  replace(config.system_prompt, overrides.system_prompt);
  replace(config.task, overrides.task);
  replace(config.session, overrides.session);

  const bool touches_user =
      overrides.persona || overrides.done_when || overrides.max_turns || overrides.artifacts;
  if (!touches_user) return;
  // An existing user keeps what is not overridden; a new one starts with an empty persona and no
  // artifacts.
  if (!config.user) config.user.emplace();
  UserConfig& user = *config.user;
  if (overrides.persona) user.persona = *overrides.persona;
  replace(user.done_when, overrides.done_when);
  replace(user.max_turns, overrides.max_turns);
  if (overrides.artifacts) user.artifacts = *overrides.artifacts;
}

}  // namespace vantorel
