// Validation of a judge configuration: the provider tree entry by entry with its kind's keys, the
// judges' labels, the skill, the panel postures, the user, the evaluations and the judges' ability
// to answer them. Every rule is tested in its fixed order and the first failure is the answer.
#include "judge/posture/config_validation.hpp"

#include <array>
#include <charconv>
#include <span>

#include <fmt/format.h>

#include "base/error/try.hpp"
#include "base/fs/os_error.hpp"
#include "base/text/utf8.hpp"
#include "judge/config/judge_label.hpp"
#include "judge/config/provider_kind.hpp"
#include "judge/posture/judge_environment.hpp"
#include "judge/posture/panel_postures.hpp"

namespace vantorel {
namespace {

// Turns a raw configuration into a resolved one, or into the message of the first rule it breaks.
// `validate_judge_config` drives the steps; `resolve_provider_config` tests an entry's position
// and refused keys before `resolve_kind` copies its settings, and a split recurses through
// `resolve_split` and `check_judge_labels`. Provider errors travel up as plain strings and become
// configuration errors at the top. Later steps read what earlier ones stored: the posture check
// needs the provider and skill, and the capability check needs the provider, evaluations and
// assessment.
constexpr std::string_view kDefaultSession = "vantorel";
constexpr std::uint32_t kDefaultMaxTurns = 8;

// The keys a kind may refuse, each with how to tell whether an entry gives it.
struct KeyRow {
  std::string_view name;
  // Called without a null test for each row walked, so a row must set it; a lambda fits here as
  // long as it captures nothing.
  bool (*present)(const ProviderConfig& entry);
};

constexpr KeyRow kBin{"bin", [](const ProviderConfig& e) { return e.bin.has_value(); }};
constexpr KeyRow kJudgeConfig{"judge_config",
                              [](const ProviderConfig& e) { return e.judge_config.has_value(); }};
constexpr KeyRow kInstructions{"instructions",
                               [](const ProviderConfig& e) { return e.instructions.has_value(); }};
constexpr KeyRow kEvents{"events", [](const ProviderConfig& e) { return e.events.has_value(); }};
constexpr KeyRow kAllowWritable{"allow_writable_judges", [](const ProviderConfig& e) {
                                  return e.allow_writable_judges.has_value();
                                }};
constexpr KeyRow kStream{"stream", [](const ProviderConfig& e) { return e.stream.has_value(); }};
constexpr KeyRow kControl{"control", [](const ProviderConfig& e) { return e.control.has_value(); }};
constexpr KeyRow kMockHarness{"mock_harness",
                              [](const ProviderConfig& e) { return e.mock_harness.has_value(); }};
constexpr KeyRow kCommand{"command", [](const ProviderConfig& e) { return e.command.has_value(); }};
constexpr KeyRow kConfig{"config", [](const ProviderConfig& e) { return e.config.has_value(); }};
constexpr KeyRow kDiffBase{"diff_base",
                           [](const ProviderConfig& e) { return e.diff_base.has_value(); }};
constexpr KeyRow kArgs{"args", [](const ProviderConfig& e) { return e.args.has_value(); }};
constexpr KeyRow kSkill{"skill", [](const ProviderConfig& e) { return e.skill.has_value(); }};
constexpr KeyRow kJudge{"judge", [](const ProviderConfig& e) { return e.judge.has_value(); }};
constexpr KeyRow kJudges{"judges", [](const ProviderConfig& e) { return e.judges.has_value(); }};

// Each kind's refused keys in the order they are tested.
constexpr std::array<KeyRow, 8> kBridlewickRefuses{kCommand, kConfig, kDiffBase, kArgs,
                                                   kSkill,   kJudge,  kJudges,   kAllowWritable};
// This kind takes `command` alone, so the other fourteen keys are listed.
constexpr std::array<KeyRow, 14> kCommandRefuses{
    kBin,         kJudgeConfig, kInstructions, kEvents, kAllowWritable, kStream, kControl,
    kMockHarness, kConfig,      kDiffBase,     kArgs,   kSkill,         kJudge,  kJudges};
constexpr std::array<KeyRow, 11> kSplitRefuses{kBin,    kJudgeConfig, kInstructions, kEvents,
                                               kStream, kControl,     kMockHarness,  kCommand,
                                               kConfig, kDiffBase,    kArgs};
constexpr std::array<KeyRow, 11> kLlmlintRefuses{
    kJudgeConfig, kInstructions, kEvents, kAllowWritable, kStream, kControl,
    kMockHarness, kCommand,      kSkill,  kJudge,         kJudges};

// The span views a table with static storage, so it stays valid after the return.
std::span<const KeyRow> refused_keys(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::bridlewick:
      return kBridlewickRefuses;
    case ProviderKind::command:
      return kCommandRefuses;
    case ProviderKind::split:
      return kSplitRefuses;
    case ProviderKind::llmlint:
      return kLlmlintRefuses;
  }
  // Reached for a value outside the enumeration: no key is refused here, and `resolve_kind` then
  // answers with its unknown kind error.
  return {};
}

// Text that is kept comes back as written, with its surrounding spaces; blankness decides just
// whether it counts as given.
std::optional<std::string> unless_blank(const std::optional<std::string>& text) {
  if (!text || base::is_blank(*text)) return std::nullopt;
  return text;
}

// A scale bound in its shortest decimal form, without an exponent: 10, 2.5, 0.001.
std::string plain_number(double value) {
  // Fixed notation of a double can run to more than 300 characters, for very large and very small
  // values alike. 400 leaves room for the sign and point, which is why the conversion's error code
  // is not looked at.
  char buffer[400];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, result.ptr);
}

// The shape of the entry is tested before anything nested is resolved, so a split with both
// `judge` and `judges` gets that message even if its skill runner is wrong too.
std::expected<ResolvedProvider, std::string> resolve_split(const ProviderConfig& entry) {
  if (!entry.skill) return std::unexpected("provider kind `split` needs a `skill` provider");
  if (entry.judge && entry.judges) {
    return std::unexpected(
        "`judge` and `judges` are exclusive under provider kind `split`: `judge:` is the "
        "one-element shorthand for `judges: [..]`");
  }
  if (!entry.judge && !entry.judges) {
    return std::unexpected("provider kind `split` needs a `judge` (or `judges`) provider");
  }
  if (entry.judges && entry.judges->empty()) {
    return std::unexpected("`judges` must name at least one judge under provider kind `split`");
  }
  // Holds the single `judge` as a one-element list so both spellings share one path. It must
  // outlive `judges` below, which refers to it or to the entry's own list.
  std::vector<ProviderConfig> lone;
  if (entry.judge) lone.push_back(**entry.judge);
  const std::vector<ProviderConfig>& judges = entry.judge ? lone : *entry.judges;

  // Resolved ahead of the judges, so a fault in the skill runner is reported first. The recursion
  // allows a split here, but not a label or the llmlint kind.
  auto skill = BASE_TRY(resolve_provider_config(**entry.skill, ProviderPosition::skill_runner));
  auto resolved_judges = BASE_TRY(check_judge_labels(judges));
  ResolvedProvider::Split split;
  split.judges = std::move(resolved_judges);
  split.skill = std::move(skill);
  split.allow_writable_judges = entry.allow_writable_judges.value_or(false);
  return ResolvedProvider{std::move(split)};
}

// Expects an entry whose refused keys were already tested; it reads the keys its kind takes and
// does not mention stray ones.
std::expected<ResolvedProvider, std::string> resolve_kind(const ProviderConfig& entry) {
  switch (entry.kind) {
    case ProviderKind::bridlewick: {
      ResolvedProvider::Bridlewick b;
      b.mock_harness = entry.mock_harness.value_or(std::vector<std::string>{});
      b.bin = entry.bin;
      b.judge_config = entry.judge_config;
      // Blank instructions are treated as if the key were absent.
      b.instructions = unless_blank(entry.instructions);
      b.stream = entry.stream.value_or(false);
      b.control = entry.control.value_or(false);
      b.events = entry.events;
      return ResolvedProvider{std::move(b)};
    }
    case ProviderKind::command:
      if (!entry.command || entry.command->empty()) {
        return std::unexpected("provider kind `command` needs a non-empty `command`");
      }
      return ResolvedProvider{ResolvedProvider::Command{*entry.command}};
    case ProviderKind::split:
      return resolve_split(entry);
    case ProviderKind::llmlint: {
      ResolvedProvider::Llmlint l;
      // Without `bin` the default held by `Llmlint` stays. A blank one is an error, not a request
      // for that default.
      if (entry.bin) {
        if (base::is_blank(*entry.bin)) {
          return std::unexpected(
              "`bin` under provider kind `llmlint` must name the llmlint executable");
        }
        l.bin = *entry.bin;
      }
      l.args = entry.args.value_or(std::vector<std::string>{});
      if (entry.config) l.config = entry.config->string();
      l.diff_base = unless_blank(entry.diff_base);
      return ResolvedProvider{std::move(l)};
    }
  }
  return std::unexpected("unknown provider kind");
}

// Keeps the order of the input, one result for each evaluation, and an empty list gives an empty
// result. The first bad evaluation ends the loop.
std::expected<std::vector<ResolvedEval>, EngineError> resolve_evals(
    const std::vector<EvalConfig>& evals) {
  std::vector<ResolvedEval> resolved;
  resolved.reserve(evals.size());
  for (const EvalConfig& eval : evals) {
    if (eval.kind == JudgeKind::boolean) {
      if (eval.scale) {
        return std::unexpected(EngineError::configuration(
            fmt::format("eval `{}` is boolean but has a `scale` (only numeric evals take one)",
                        eval.criterion)));
      }
      resolved.push_back(BooleanEval{eval.criterion});
      continue;
    }
    // A numeric evaluation without a scale runs from 0 to 10. Equal bounds pass, so 5 to 5 is
    // accepted, while 10 to 2.5 is refused with "min (10) greater than max (2.5)".
    const auto [min, max] = eval.scale.value_or(std::pair{0.0, 10.0});
    if (min > max) {
      return std::unexpected(EngineError::configuration(
          fmt::format("eval `{}` has scale min ({}) greater than max ({})", eval.criterion,
                      plain_number(min), plain_number(max))));
    }
    resolved.push_back(NumericEval{eval.criterion, min, max});
  }
  return resolved;
}

// A split whose judges are all llmlint judges can neither score a number nor write prose.
std::optional<std::string> check_judge_capability(const ResolvedConfig& config) {
  const auto* split = std::get_if<ResolvedProvider::Split>(&config.provider.value);
  // The rule concerns splits alone; a top-level llmlint provider was already refused by
  // `resolve_provider_config`.
  if (split == nullptr) return std::nullopt;
  bool numeric = false;
  for (const auto& eval : config.evals) numeric |= std::holds_alternative<NumericEval>(eval);
  if (!numeric && !config.assessment) return std::nullopt;
  // One judge of another kind is enough to satisfy the rule, so the search stops at the first.
  for (const auto& judge : split->judges) {
    if (judge.provider.kind() != ProviderKind::llmlint) return std::nullopt;
  }
  return fmt::format(
      "the config names {}, but no judge in `provider.judges` can score a                      "
      "number or write prose (that needs an `bridlewick` or `command` judge)",
      numeric ? "a numeric eval" : "an `assessment`");
}

}  // namespace

std::optional<std::string> key_not_valid_error(ProviderKind kind, std::string_view key,
                                               bool present) {
  if (!present) return std::nullopt;
  return fmt::format("`{}` is not valid under provider kind `{}`", key, provider_kind_name(kind));
}

std::expected<ResolvedProvider, std::string> resolve_provider_config(const ProviderConfig& entry,
                                                                     ProviderPosition position) {
  // A judge entry skips this block, since a label and the llmlint kind are both allowed there.
  // Elsewhere the label is tested first: a skill runner with a label and kind llmlint is told
  // about the label.
  if (position != ProviderPosition::judge) {
    if (entry.label) {
      return std::unexpected(
          "`label` is only valid on a judge entry (under `provider.judges:` or                  "
          "`provider.judge:`)");
    }
    if (entry.kind == ProviderKind::llmlint) {
      const std::string_view where =
          position == ProviderPosition::top_level
              ? "the top-level `provider` (or the `--provider` / `VANTOREL_PROVIDER` override)"
              : "`provider.skill`";
      return std::unexpected(fmt::format(
          "provider kind `llmlint` is a judge and cannot run the agent's turns: it is not valid "
          "as {}; put it under `provider.judges:` (or `provider.judge:`) of a `kind: split` "
          "provider",
          where));
    }
  }
  // The first present key in table order gives the message. For a `command` entry with both
  // `skill` and `bin`, that is `bin`.
  for (const KeyRow& key : refused_keys(entry.kind)) {
    if (auto refusal = key_not_valid_error(entry.kind, key.name, key.present(entry))) {
      return std::unexpected(std::move(*refusal));
    }
  }
  // Runs after the refusals, so a `command` entry that has a `skill` and lacks its `command` is
  // told about the `skill`.
  return resolve_kind(entry);
}

std::expected<std::vector<ResolvedJudge>, std::string> check_judge_labels(
    const std::vector<ProviderConfig>& judges) {
  std::vector<ResolvedJudge> resolved;
  // Indexed by the enumeration's value, so `kProviderKindNames` must have a slot for each kind.
  // The counts are local, and a nested split starts again from zero.
  std::array<std::size_t, kProviderKindNames.size()> seen_of_kind{};
  for (const ProviderConfig& judge : judges) {
    // Labelled judges count too. Three judges of one kind, the second labelled `x`, become `kind`,
    // `x` and `kind-3`.
    const std::size_t n = ++seen_of_kind[static_cast<std::size_t>(judge.kind)];
    const std::string_view kind = provider_kind_name(judge.kind);
    std::string label;
    if (!judge.label) {
      label = n == 1 ? std::string(kind) : fmt::format("{}-{}", kind, n);
    } else {
      label = *judge.label;
      if (!is_judge_label(label)) {
        return std::unexpected(
            fmt::format("judge `label` `{}` is invalid: a label is `[A-Za-z0-9_-]+`", label));
      }
    }
    // Made labels are compared as well as given ones. If the first judge of a kind is labelled
    // `kind-2` and the second has no label, the second is also made `kind-2` and the list is
    // refused.
    for (const ResolvedJudge& earlier : resolved) {
      if (earlier.label == label) {
        return std::unexpected(fmt::format(
            "judge `label` `{}` is used by more than one judge; labels are unique within `judges`",
            label));
      }
    }
    // The label is settled first, so a bad label is reported before a bad key of the same judge. A
    // judge that is a split comes back into this function for its own judges, whose labels need to
    // be unique among themselves only.
    auto provider = BASE_TRY(resolve_provider_config(judge, ProviderPosition::judge));
    resolved.push_back(ResolvedJudge{std::move(label), std::move(provider)});
  }
  return resolved;
}

std::expected<ResolvedConfig, EngineError> validate_judge_config(Config config) {
  return validate_judge_config(std::move(config), live_judge_environment());
}

// Takes the configuration by value and moves parts out of it as it goes, so a field must not be
// read after its move.
std::expected<ResolvedConfig, EngineError> validate_judge_config(Config config,
                                                                 const JudgeEnvironment& env) {
  const auto fail = [](std::string text) {
    return std::unexpected(EngineError::configuration(std::move(text)));
  };
  if (!config.task || base::is_blank(*config.task)) {
    return fail("no task given: set `task:` in the config or pass `--task` (`-` for stdin)");
  }
  ResolvedConfig resolved;
  resolved.task = std::move(*config.task);

  auto provider = resolve_provider_config(config.provider, ProviderPosition::top_level);
  if (!provider) return fail(std::move(provider.error()));
  resolved.provider = std::move(*provider);

  // An empty session name counts as missing and becomes the default.
  resolved.session =
      config.session && !config.session->empty() ? *config.session : std::string(kDefaultSession);

  // A named skill that cannot be loaded is an error and does not fall back to the default skill.
  // The system prompt is passed on in both branches.
  if (config.skill) {
    auto file = load_skill(*config.skill);
    if (!file) {
      return fail(fmt::format("could not load skill `{}`: {}", base::path_text(*config.skill),
                              fmt_provider_error(file.error())));
    }
    resolved.skill = assemble_skill(*file, config.system_prompt);
  } else {
    resolved.skill = default_skill(config.system_prompt);
  }

  // Has to follow the provider and skill steps, because it reads the resolved provider and the
  // skill's path.
  BASE_TRY_VOID(check_panel_postures(resolved.provider, resolved.skill.path, env));

  // Without a `user` block these fields keep the values `ResolvedConfig` starts with, and the
  // defaults below are not applied.
  if (config.user) {
    UserConfig& user = *config.user;
    resolved.max_turns = user.max_turns.value_or(kDefaultMaxTurns);
    resolved.settle_on_noop = user.settle_on_noop.value_or(true);
    // Copied here because the same value is moved into `ResolvedUser` just below; swapping the two
    // statements would leave this field with moved-from contents.
    resolved.done_when = user.done_when;
    resolved.user =
        ResolvedUser{std::move(user.persona), std::move(user.artifacts), std::move(user.done_when)};
  }

  auto evals = BASE_TRY(resolve_evals(config.evals));
  resolved.evals = std::move(evals);

  // Must be set before the capability check, which reads it: a blank assessment becomes none and
  // asks nothing of the judges.
  resolved.assessment = unless_blank(config.assessment);

  if (auto refusal = check_judge_capability(resolved)) return fail(std::move(*refusal));
  return resolved;
}

}  // namespace vantorel
