// The run-settings checks that need no file system: each passes or returns the one
// DriverError that names the conflict and its remedy. The run makes them before any child,
// history file, session record or control socket exists.
#include "driver/domain/runner/settings_checks.hpp"

#include <chrono>

#include "driver/domain/adapters/selection/identity_settings.hpp"
#include "driver/domain/config/file_config.hpp"
#include "driver/domain/errors/refusal_phrases.hpp"
#include "driver/domain/harness/harness_identity.hpp"
#include "driver/domain/harness/harness_registry.hpp"
#include "driver/domain/runner/run_entry_helpers.hpp"

namespace bridlewick {
namespace {

namespace de = driver_errors;

// Tests the folded settings of a run for combinations that cannot work, and returns success or the
// error for the first conflict met. Where several conflicts hold, the order of the tests inside a
// validator decides which one is reported. The validators lean on each other: validate_batch lets
// a batch over several models pass because validate_multi_model refuses it, so one of them alone
// does not clear a shape. What a harness can do is read from the descriptor of each Candidate,
// which is dereferenced without a null test and so must be set. The remaining functions join names
// for the messages or look up a control mechanism.
constexpr std::string_view kBatchFeature = "a batch run (more than one prompt)";

// An unexpected converts to a DriverResult of any value type, so the same helper serves the checks
// that return nothing and validate_control, which returns a mechanism.
std::unexpected<DriverError> fail(DriverError error) {
  return std::unexpected(std::move(error));
}

// The refusal of a mode that holds for this run: any refusal of a mode the harness lacks, and a
// headless-only one where no control dialogue answers for a person.
const ModeRefusal* refusal_of(const HarnessDescriptor& descriptor, PermissionMode mode,
                              bool controlled) {
  for (const ModeRefusal& refusal : descriptor.mode_refusals) {
    // A plain refusal holds for every run; a headless-only one holds only when `controlled` is
    // false. When it is skipped the search goes on, so a later refusal of the same mode can still
    // be found. The pointer returned leads into the descriptor's own list.
    if (refusal.mode == mode && (!refusal.headless_only || !controlled)) return &refusal;
  }
  return nullptr;
}

// The modes a run takes, controlled or not.
std::string supported_modes(const HarnessDescriptor& descriptor, bool controlled) {
  std::string out;
  for (const ModeSupport& support : descriptor.modes) {
    // Uses the same test as validate_mode, with the same `controlled`, so the message does not
    // offer a mode that this run would be refused. If no mode is left the text is empty.
    if (refusal_of(descriptor, support.mode, controlled) != nullptr) continue;
    if (!out.empty()) out += ", ";
    out += permission_mode_name(support.mode);
  }
  return out;
}

}  // namespace

// Joins the full identities as selected, not the descriptors' ids, in selection order and with
// duplicates kept. An empty selection gives an empty text.
std::string join_identities(std::span<const Candidate> candidates) {
  std::string out;
  for (const Candidate& candidate : candidates) {
    if (!out.empty()) out += ", ";
    out += candidate.identity;
  }
  return out;
}

std::string list_control_capable() {
  return list_control_harness_ids();
}

std::string list_session_capable() {
  return list_session_harness_ids();
}

std::string list_session_continuing_control() {
  std::string out;
  for (const HarnessDescriptor& descriptor : harness_registry()) {
    // `control` is an optional, and an empty one differs from both values, so harnesses without
    // control are skipped as well. A further mechanism that can continue a session has to be named
    // here to appear in the list.
    if (descriptor.control != ControlMechanism::ClaudeControlRequest &&
        descriptor.control != ControlMechanism::CodexAppServer) {
      continue;
    }
    if (!out.empty()) out += ", ";
    out += descriptor.id;
  }
  return out;
}

std::optional<ControlMechanism> control_mechanism_of(const std::optional<std::string>& name,
                                                     std::span<const Candidate> candidates) {
  if (!name) return std::nullopt;
  for (const Candidate& candidate : candidates) {
    // The whole identity must match, and the first match decides. A candidate found without a
    // control mechanism gives the same empty result as a name that is not there.
    if (candidate.identity == *name) return candidate.descriptor->control;
  }
  return std::nullopt;
}

DriverResult<void> validate_chain_conflicts(const RunShape& shape) {
  // Counts the candidates itself and does not ask chain(), which is also true for a lone candidate
  // in fallback mode. With a single harness there is nothing to fall through to, so it passes.
  if (shape.run_mode != RunMode::Fallback || shape.candidates.size() <= 1) return {};
  if (shape.batch()) {
    // Fallback is also the default run mode, so the error is told whether the mode was set
    // explicitly.
    return fail(de::FallbackConflict{
        shape.run_mode_explicit, std::string(kBatchFeature),
        "a chain tries harnesses in order for one prompt, while a batch fans one harness over "
        "many prompts; select one harness"});
  }
  if (shape.resume_set) {
    return fail(de::FallbackConflict{
        shape.run_mode_explicit, "--resume/--fork",
        "a resumed session belongs to one specific harness, so it cannot fall through to "
        "another; select that harness alone, use --session (which binds to the chain's "
        "anchor), or pass --run-mode parallel"});
  }
  return {};
}

// Success carries a value: an empty optional when control is off, otherwise the mechanism of the
// first candidate. The general conflicts are tested before the loop looks at what each harness can
// do.
DriverResult<std::optional<ControlMechanism>> validate_control(const RunShape& shape) {
  if (!shape.control) return std::optional<ControlMechanism>{};
  if (!shape.session_set) return fail(de::ControlNeedsSession{});
  if (shape.batch()) return fail(de::ControlWithBatch{});
  if (shape.multi_model()) {
    return fail(de::MultiModelConflict{
        std::string(kControlFlagPhrase),
        "control drives one live turn, and a fan-out has no single turn to interrupt"});
  }
  if (shape.schema_set) return fail(de::ControlWithSchema{});
  // In fallback mode several candidates may pass this point. The loop below then requires each of
  // them to qualify, since the chain may end up running any one.
  if (shape.candidates.size() != 1 && shape.run_mode != RunMode::Fallback) {
    return fail(de::ControlNeedsSingleHarness{join_identities(shape.candidates)});
  }
  for (const Candidate& candidate : shape.candidates) {
    const HarnessDescriptor& descriptor = *candidate.descriptor;
    const std::string id(descriptor.id);
    // Has to come before the switch, which dereferences the optional.
    if (!descriptor.control) return fail(de::ControlUnsupported{id, list_control_capable()});
    switch (*descriptor.control) {
      case ControlMechanism::OpencodeHttp:
      case ControlMechanism::CrushHttp: {
        const ModeSupport* support = find_mode_support(descriptor, shape.mode);
        // For these two mechanisms, a mode that needs environment settings is refused. A mode the
        // harness does not support at all gives a null `support` and passes here; validate_mode is
        // the check that refuses it.
        if (support && !support->env.empty()) {
          return fail(de::ControlModeEnv{id, std::string(permission_mode_name(shape.mode))});
        }
        if (shape.stream) return fail(de::ControlStreamServer{id});
        break;
      }
      case ControlMechanism::ClaudeControlRequest:
        // Only a format that was asked for can conflict; with none set the check passes.
        if (shape.explicit_format && *shape.explicit_format != OutputFormat::StreamJson) {
          return fail(de::ControlFormatConflict{
              id, "stream-json", std::string(output_format_name(*shape.explicit_format))});
        }
        break;
      case ControlMechanism::CodexAppServer:
      case ControlMechanism::AcpCancel:
        break;
    }
  }
  // Every candidate passed, so each declares a mechanism; a selection is never empty.
  return shape.candidates.front().descriptor->control;
}

DriverResult<void> validate_multi_model(const RunShape& shape) {
  // A model count of 0 or 1 is no fan-out and passes.
  if (!shape.multi_model()) return {};
  if (shape.batch()) {
    return fail(de::MultiModelConflict{
        std::string(kBatchFeature),
        "a batch shares one cacheable prefix, which is per harness/model — fan out over models "
        "or over prompts, not both"});
  }
  if (shape.resume_set) {
    return fail(de::MultiModelConflict{
        "--resume/--fork",
        "a resumed session is tied to one model, so it cannot fan out over several"});
  }
  if (shape.session_set) {
    return fail(de::MultiModelConflict{
        "--session", "a named session is tied to one model, so it cannot fan out over several"});
  }
  // Batch and resume have been refused above, so chain() comes down to the run mode here: a
  // fallback run may stream, another may not.
  if (shape.stream && !shape.chain()) {
    return fail(de::MultiModelConflict{
        "--stream",
        "streaming emits one incremental output; a parallel model fan-out produces several "
        "results at once. Use --run-mode fallback to stream the first (harness, model) pair "
        "that runs"});
  }
  return {};
}

DriverResult<void> validate_batch(const RunShape& shape) {
  // A batch that also has several models is left to validate_multi_model, whose message names that
  // conflict.
  if (!shape.batch() || shape.multi_model()) return {};
  // The run mode plays no part: more than one harness is refused for a batch even where
  // validate_chain_conflicts would pass it.
  if (shape.candidates.size() > 1) {
    return fail(
        de::BatchNeedsSingleHarness{shape.candidates.size(), join_identities(shape.candidates)});
  }
  if (shape.resume_set) return fail(de::BatchWithResume{});
  return {};
}

DriverResult<void> validate_resume(const RunShape& shape) {
  if (!shape.resume_set) return {};
  if (shape.candidates.size() > 1) {
    return fail(
        de::ResumeNeedsSingleHarness{shape.candidates.size(), join_identities(shape.candidates)});
  }
  // At most one candidate is left at this point. The loop also takes an empty selection without
  // touching an element.
  for (const Candidate& candidate : shape.candidates) {
    if (!candidate.descriptor->supports_resume) {
      return fail(
          de::ResumeUnsupported{std::string(candidate.descriptor->id), list_resume_harness_ids()});
    }
  }
  return {};
}

DriverResult<void> validate_fork(const RunShape& shape) {
  // A fork flag without a resumed session passes. The number of candidates is not tested here, as
  // validate_resume does that for the same setting.
  if (!shape.resume_set || !shape.fork) return {};
  for (const Candidate& candidate : shape.candidates) {
    if (!candidate.descriptor->supports_fork) {
      return fail(
          de::ForkUnsupported{std::string(candidate.descriptor->id), list_fork_harness_ids()});
    }
  }
  return {};
}

DriverResult<void> validate_session_format(const std::optional<SessionBinding>& binding,
                                           std::optional<OutputFormat> explicit_format) {
  if (!binding || !explicit_format) return {};
  // The binding holds a full identity, while the registry is searched by its base. A harness that
  // is not found there passes.
  const HarnessDescriptor* descriptor = find_harness_descriptor(identity_base(binding->identity));
  if (!descriptor) return {};
  // The format the harness will print is the one that has to carry the session.
  const OutputFormat printed = printed_format(*descriptor, *explicit_format);
  // The names are gathered while the search runs, so if no format matches, the list for the
  // message is already complete; a match returns early and drops it.
  std::string formats;
  for (OutputFormat format : descriptor->session_formats) {
    if (format == printed) return {};
    if (!formats.empty()) formats += ", ";
    formats += output_format_name(format);
  }
  // The message names the format that was asked for, though the test was made on the printed one;
  // the two can differ.
  return fail(de::SessionFormatConflict{
      binding->identity, std::string(output_format_name(*explicit_format)), formats});
}

DriverResult<void> validate_stream(const RunShape& shape) {
  if (!shape.stream) return {};
  // With more than one candidate, chain() is true exactly in fallback mode, so only the other run
  // modes are refused here.
  if (shape.candidates.size() > 1 && !shape.chain()) {
    return fail(de::InvalidStream{
        "--stream runs a single harness; select exactly one with --harness <id>, or use "
        "--run-mode fallback to stream the first candidate that runs (a multi-harness parallel "
        "stream would interleave unrelated event streams on one stdout)"});
  }
  if (shape.batch()) {
    return fail(de::InvalidStream{
        "--stream is incompatible with a batch (multiple prompts): the batch fan-out needs each "
        "run's whole output. Stream one prompt at a time instead."});
  }
  if (shape.schema_set) {
    return fail(de::InvalidStream{
        "--stream is incompatible with --schema: structured-output validation and its retry "
        "loop need the complete answer, not an incremental stream."});
  }
  return {};
}

DriverResult<void> validate_mode(const RunShape& shape) {
  for (const Candidate& candidate : shape.candidates) {
    const HarnessDescriptor& descriptor = *candidate.descriptor;
    const ModeRefusal* refusal = refusal_of(descriptor, shape.mode, shape.control);
    // Two cases end here: the harness does not list the mode, or it has a refusal that holds for
    // this run. Only the second brings a reason; in the first `why` stays empty.
    if (!find_mode_support(descriptor, shape.mode) || refusal != nullptr) {
      std::string why(refusal != nullptr ? refusal->why : std::string_view());
      return fail(de::ModeUnsupported{std::string(descriptor.id),
                                      std::string(permission_mode_name(shape.mode)),
                                      supported_modes(descriptor, shape.control), std::move(why)});
    }
  }
  return {};
}

DriverResult<void> validate_timeout(const RunShape& shape) {
  // A timeout of 0 is treated like none and passes.
  if (!shape.timeout || *shape.timeout == 0) return {};
  using Clock = std::chrono::steady_clock;
  // The time left until the clock's largest time point; a deadline of now plus a longer timeout
  // would overflow. Where the clock counts nanoseconds in 64 bits, this is about 9,223,372,036
  // seconds less its present reading.
  const auto room = Clock::time_point::max() - Clock::now();
  const auto limit = std::chrono::duration_cast<std::chrono::seconds>(room).count();
  // The limit is rounded down and equality is refused, so an accepted timeout leaves at least one
  // second of room for the time that passes before a deadline is computed from it.
  if (*shape.timeout >= static_cast<std::uint64_t>(limit)) {
    return fail(de::TimeoutTooLarge{*shape.timeout});
  }
  return {};
}

DriverResult<void> validate_reasoning(const RunShape& shape, const FileConfig& config) {
  for (const Candidate& candidate : shape.candidates) {
    if (candidate.descriptor->reasoning) continue;
    // Either source is enough: a reasoning setting for the whole run, or one configured for this
    // very identity. Each candidate is tested, so one harness without reasoning refuses a whole
    // chain when the setting is run-wide.
    if (shape.reasoning || lookup_identity_reasoning(config, candidate.identity)) {
      return fail(de::ReasoningUnsupported{std::string(candidate.descriptor->id),
                                           list_reasoning_harness_ids()});
    }
  }
  return {};
}

}  // namespace bridlewick
