/*
 * Carries the settings of one driver run as plain data, along with the ways a batch of prompts can
 * be scheduled and the words for them. Nothing is checked or resolved here; the request only
 * records what was asked. The batch words are shared with the run report, which writes and reads
 * the strategy by them.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "driver/domain/config/config_enums.hpp"

namespace bridlewick {

// How a batch of prompts is scheduled.
enum class BatchStrategy { Speed, MinTokens };

// In the order of the `BatchStrategy` values, because both `batch_strategy_word` and the report's
// reader go by position.
inline constexpr auto kBatchStrategyWords =
    std::to_array<std::string_view>({"speed", "min-tokens"});

// The value is used as an index without a bounds check, so a new strategy needs its word in the
// list above.
inline constexpr std::string_view batch_strategy_word(BatchStrategy strategy) {
  return kBatchStrategyWords[static_cast<std::size_t>(strategy)];
}

// The settings of one driver run, in the order the run entry reads them. None and an empty list
// leave the choice to the configuration and the built-in default.
struct RunRequest {
  std::optional<std::filesystem::path> cwd;
  std::vector<std::filesystem::path> config_files;
  bool no_config = false;
  std::optional<std::filesystem::path> system_file;
  std::vector<std::filesystem::path> prompt_files;
  std::vector<std::string> prompts;
  std::vector<std::string> models;
  std::optional<std::filesystem::path> schema_file;
  // None and 0 differ: none leaves the limit open, 0 is a limit that was given.
  std::optional<std::uint32_t> schema_max_retries;
  std::optional<std::uint32_t> server_overloaded_max_retries;
  bool all = false;
  std::vector<std::string> harnesses;
  std::vector<std::string> exclude;
  BatchStrategy batch_strategy = BatchStrategy::Speed;
  std::optional<RunMode> run_mode;
  std::optional<std::string> resume;
  bool fork = false;
  // Three states: true and false are explicit choices, none is no choice. A plain `bool` such as
  // `fork` cannot tell "off" from "not given".
  std::optional<bool> stream;
  std::optional<OutputFormat> output_format;
  std::optional<PermissionMode> mode;
  std::optional<std::string> session;
  bool control = false;
  std::optional<std::filesystem::path> session_dir;
  std::optional<std::uint64_t> session_wait;  // seconds a turn waits for its session
  std::optional<std::uint64_t> timeout;
  std::optional<std::string> reasoning;
  bool permit_prompts = false;
  std::vector<std::string> mock_harness;
  std::vector<std::string> bin_overrides;
  std::vector<std::string> env;
  std::optional<std::filesystem::path> mock_rules;
  std::optional<std::filesystem::path> spy_file;
  std::optional<std::string> system;
  bool require_available = false;
  bool dry_run = false;
  std::optional<bool> history;
  std::optional<std::filesystem::path> history_dir;
  std::optional<std::string> history_name;
  std::optional<std::filesystem::path> history_pointer_file;
  std::vector<std::string> history_labels;
  bool events = false;
  std::vector<std::string> harness_args;
  std::optional<std::size_t> max_parallel;
  std::optional<std::filesystem::path> output_dir;
};

}  // namespace bridlewick
