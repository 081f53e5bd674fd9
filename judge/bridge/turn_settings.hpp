#pragma once

// One role turn of a `bridlewick` provider described as settings, and those settings as the
// exact `bridlewick run` argument list or as the driver's in-process run request.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/domain/runner/run_request.hpp"

namespace vantorel {

using HistoryLabels = std::map<std::string, std::string>;

// Everything one turn asks of the driver. The prompt never goes on the command line: it is the
// child's standard input.
struct TurnSettings {
  std::vector<std::string> config_files;
  std::vector<std::string> mock_harness;
  std::string prompt;
  std::optional<std::string> system;
  std::optional<std::string> cwd;
  std::optional<std::string> session;
  std::optional<std::string> history_name;
  HistoryLabels history_labels;
  bool events = false;
  bool stream = false;
  bool control = false;

  bool operator==(const TurnSettings&) const = default;
};

// The role a turn's history labels name: the worker's own turns, the simulated user's and the
// supervisor's, and judges' and assessments'.
enum class LabelRole { worker, supervisor, judge };

std::string_view label_role_word(LabelRole role);

// What a judge-side turn assembles for its settings.
struct JudgeTurnContext {
  HistoryLabels history_labels;
  std::vector<std::string> mock_harness;
  std::vector<std::string> config_files;
  std::optional<std::string> history_name;
  std::optional<std::string> cwd;
  bool events = false;
  std::string prompt;
};

// The arguments after the program name, each option word and value its own argument.
std::vector<std::string> build_bridlewick_argv(const TurnSettings& settings);

// The same turn for the driver's in-process run entry.
bridlewick::RunRequest build_bridlewick_request(const TurnSettings& settings);

// "session" (the scope's name, when one is set), "turn", "role", and for every role but the
// worker "judge" (the label, or "bridlewick").
HistoryLabels build_history_labels(const std::optional<std::string>& scope_name,
                                   const std::optional<std::string>& label, LabelRole role,
                                   std::uint64_t turn);

// The worker's turn: system prompt and directory always; the session doubles as history name;
// control only with a session; events always.
TurnSettings build_agent_turn_settings(std::string system, std::string cwd,
                                       std::optional<std::string> session, bool stream,
                                       bool control, std::string prompt);

// A judge-side turn: never a system prompt, never streamed; control only with a session.
TurnSettings build_judge_turn_settings(const JudgeTurnContext& context,
                                       std::optional<std::string> session, bool control);

TurnSettings with_history_labels(TurnSettings settings, const HistoryLabels& labels);
TurnSettings copy_mock_harness(TurnSettings settings, const std::vector<std::string>& entries);

}  // namespace vantorel
