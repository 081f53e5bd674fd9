#pragma once

#include <span>
#include <string>
#include <string_view>

#include "driver/domain/harness/harness_descriptor.hpp"

namespace bridlewick {

// The eight descriptors in their fixed order: the order of `--all` and of every id list.
std::span<const HarnessDescriptor> harness_registry();

// The descriptor whose id equals the text exactly (case-sensitive), or null.
const HarnessDescriptor* find_harness_descriptor(std::string_view id);

// The eight ids in registry order joined by ", ".
std::string list_harness_ids();

// Ids of the descriptors with a capability, in registry order, joined by ", ".
std::string list_resume_harness_ids();
std::string list_fork_harness_ids();
std::string list_cache_fork_harness_ids();  // whose fork reuses the prompt cache
std::string list_session_harness_ids();
std::string list_reasoning_harness_ids();
std::string list_control_harness_ids();
// Those whose own settings file takes a `[harness.<id>.settings]` table (a ".rules" file does
// not).
std::string list_settings_file_harness_ids();
// Those against which a mock rule of this kind can run (`supports_mock_action`).
std::string list_mock_action_harness_ids(bool deny);

// Whether a settings file can carry allow / deny rules (a ".rules" file holds both kinds).
bool rules_file_expresses_allow(const SettingsFile& file);
bool rules_file_expresses_deny(const SettingsFile& file);

// True for a registry harness whose output carries no per-tool timing telemetry; false for
// codex, opencode and any text that is no registry id.
bool harness_lacks_telemetry_format(std::string_view id);

// The descriptor's entry for a mode, or null when the harness does not support it.
const ModeSupport* find_mode_support(const HarnessDescriptor& descriptor, PermissionMode mode);

// Whether the gate command can answer this harness with a deny.
inline bool supports_mock_deny(const HarnessDescriptor& descriptor) {
  return descriptor.gate_reply.has_value();
}

// Whether a mock rule of this kind (a deny, or any other action) can run against the harness:
// it must take a one-shot hook at all, then a deny needs a gate reply and any other action the
// harness's own rewrite of the call.
inline bool supports_mock_action(const HarnessDescriptor& descriptor, bool deny) {
  if (descriptor.one_shot_hook.kind == OneShotHook::Kind::None) return false;
  return deny ? supports_mock_deny(descriptor) : descriptor.mock_rewrite.has_value();
}

}  // namespace bridlewick
