#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "judge/config/boxed.hpp"
#include "judge/config/judge_config.hpp"
#include "judge/skill/skill.hpp"

namespace vantorel {

struct ResolvedJudge;
struct ResolvedProvider;

// The four kinds of a resolved provider entry; each is reached as `ResolvedProvider::<Kind>`.
struct ResolvedBridlewick {
  std::vector<std::string> mock_harness;
  std::optional<std::string> bin;
  std::optional<std::string> judge_config;
  std::optional<std::string> instructions;  // a blank text is absent
  bool stream = false;
  bool control = false;
  std::optional<bool> events;  // unset: the judge's posture decides

  bool operator==(const ResolvedBridlewick&) const = default;
};

struct ResolvedCommand {
  std::vector<std::string> command;  // never empty

  bool operator==(const ResolvedCommand&) const = default;
};

struct ResolvedSplit {
  std::vector<ResolvedJudge> judges;  // never empty, in document order
  Boxed<ResolvedProvider> skill;      // the skill runner
  bool allow_writable_judges = false;

  bool operator==(const ResolvedSplit&) const;
};

struct ResolvedLlmlint {
  std::string bin = "llmlint";
  std::vector<std::string> args;
  std::optional<std::string> config;
  std::optional<std::string> diff_base;  // a blank text is absent

  bool operator==(const ResolvedLlmlint&) const = default;
};

// A provider entry checked against its kind, with every default of its kind filled in.
struct ResolvedProvider {
  using Bridlewick = ResolvedBridlewick;
  using Command = ResolvedCommand;
  using Split = ResolvedSplit;
  using Llmlint = ResolvedLlmlint;

  std::variant<Bridlewick, Command, Split, Llmlint> value;

  ProviderKind kind() const { return static_cast<ProviderKind>(value.index()); }

  bool operator==(const ResolvedProvider&) const = default;
};

// One judge of a panel: its label (unique in the panel, `[A-Za-z0-9_-]+` when written) and its
// provider.
struct ResolvedJudge {
  std::string label;
  ResolvedProvider provider;

  bool operator==(const ResolvedJudge&) const = default;
};

inline bool ResolvedSplit::operator==(const ResolvedSplit& other) const {
  return judges == other.judges && skill == other.skill &&
         allow_writable_judges == other.allow_writable_judges;
}

// One evaluation: a boolean criterion, or a numeric one with its scale (min <= max).
struct BooleanEval {
  std::string criterion;

  bool operator==(const BooleanEval&) const = default;
};
struct NumericEval {
  std::string criterion;
  double min = 0;
  double max = 10;

  bool operator==(const NumericEval&) const = default;
};
using ResolvedEval = std::variant<BooleanEval, NumericEval>;

// The simulated user as the configuration holds it.
struct ResolvedUser {
  std::string persona;
  std::vector<std::string> artifacts;
  std::optional<std::string> done_when;

  bool operator==(const ResolvedUser&) const = default;
};

// A validated configuration: what the judging engine runs.
struct ResolvedConfig {
  std::string task;  // as written; never blank
  Skill skill;
  std::string session;  // "vantorel" when none or empty
  std::uint32_t max_turns = 8;
  bool settle_on_noop = true;
  std::optional<ResolvedUser> user;
  std::optional<std::string> done_when;
  std::vector<ResolvedEval> evals;
  std::optional<std::string> assessment;  // absent when absent or blank
  ResolvedProvider provider;

  bool operator==(const ResolvedConfig&) const = default;
};

}  // namespace vantorel
