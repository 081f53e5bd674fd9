#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json_writer.hpp"
#include "judge/config/boxed.hpp"
#include "judge/error/engine_error.hpp"
#include "base/json/json.hpp"

namespace vantorel {

enum class ProviderKind { bridlewick, command, split, llmlint };
enum class JudgeKind { boolean, numeric };

// One provider entry. Every field but `kind` is optional and unset when absent or null; nested
// entries are owned by their parent.
struct ProviderConfig {
  ProviderKind kind = ProviderKind::bridlewick;
  std::optional<std::string> bin;
  std::optional<std::string> judge_config;
  std::optional<std::string> instructions;
  std::optional<bool> events;
  std::optional<bool> allow_writable_judges;
  std::optional<bool> stream;
  std::optional<bool> control;
  std::optional<std::vector<std::string>> mock_harness;
  std::optional<std::vector<std::string>> command;
  std::optional<std::filesystem::path> config;
  std::optional<std::string> diff_base;
  std::optional<std::vector<std::string>> args;
  std::optional<Boxed<ProviderConfig>> skill;
  std::optional<Boxed<ProviderConfig>> judge;
  std::optional<std::vector<ProviderConfig>> judges;
  std::optional<std::string> label;

  bool operator==(const ProviderConfig&) const = default;
};

// The simulated user.
struct UserConfig {
  std::string persona;
  std::optional<std::string> done_when;
  std::optional<std::uint32_t> max_turns;
  std::optional<bool> settle_on_noop;
  std::vector<std::string> artifacts;

  bool operator==(const UserConfig&) const = default;
};

// One evaluation: the criterion the judges decide, its kind and its optional (min, max) scale.
struct EvalConfig {
  std::string criterion;
  JudgeKind kind = JudgeKind::boolean;
  std::optional<std::pair<double, double>> scale;

  bool operator==(const EvalConfig&) const = default;
};

// A judge configuration document.
struct Config {
  ProviderConfig provider;
  std::optional<std::filesystem::path> skill;
  std::optional<std::string> system_prompt;
  std::optional<std::string> task;
  std::optional<UserConfig> user;
  std::optional<std::string> session;
  std::vector<EvalConfig> evals;
  std::optional<std::string> assessment;

  bool operator==(const Config&) const = default;
};

// Types a generic document value as a judge configuration; the error is the typing message
// alone, without a position.
std::expected<Config, std::string> deserialize_judge_config(const base::Json& value);

// A sequence of texts from a generic document value.
std::expected<std::vector<std::string>, std::string> deserialize_text_list(const base::Json& value);

// Reads a judge configuration from its YAML text (a leading byte-order mark dropped); a failure
// is a configuration error reading "could not parse config: {}" with the position of the
// offending node.
std::expected<Config, EngineError> parse_judge_config(std::string_view text);

}  // namespace vantorel
