// Turn settings and their two renderings: the child's argument list and the in-process request.
#include "judge/bridge/turn_settings.hpp"

#include <fmt/format.h>
#include <array>

namespace vantorel {

// The enumerator's value is the index into the words, so both must stay in the same order:
// `worker` is 0, `supervisor` 1, `judge` 2. A new role needs its word here, or the lookup reads
// past the array.
std::string_view label_role_word(LabelRole role) {
  static constexpr std::array<std::string_view, 3> kWords = {"worker", "supervisor", "judge"};
  return kWords[static_cast<std::size_t>(role)];
}

// Must ask for the same turn as `build_bridlewick_request`: a setting added to one rendering has
// to be added to the other. Absent settings add no argument.
std::vector<std::string> build_bridlewick_argv(const TurnSettings& s) {
  std::vector<std::string> argv{"run", "--format", "json", "--compact"};
  // A value that begins with "-" (a system text of a user's, say) is joined to its option, since
  // on its own the driver's parser would take it for an option.
  auto pair = [&argv](std::string_view option, std::string_view value) {
    // "-v is fine" as a system text becomes the single argument "--system=-v is fine". A lone "-"
    // is exempt and stays an argument of its own, as `--prompt-file` needs below.
    if (value.starts_with('-') && value != "-") {
      argv.push_back(fmt::format("{}={}", option, value));
      return;
    }
    argv.emplace_back(option);
    argv.emplace_back(value);
  };
  if (s.events) argv.emplace_back("--events");
  argv.emplace_back("--history");
  if (s.system) pair("--system", *s.system);
  for (const auto& file : s.config_files) pair("--config", file);
  for (const auto& entry : s.mock_harness) pair("--mock-harness", entry);
  if (s.cwd) pair("--cwd", *s.cwd);
  pair("--prompt-file", "-");
  if (s.stream) argv.emplace_back("--stream");
  if (s.history_name) pair("--history-name", *s.history_name);
  // The map iterates in key order, so equal labels always give the same argument order, here and
  // in the request.
  for (const auto& [key, value] : s.history_labels) {
    pair("--history-label", fmt::format("{}={}", key, value));
  }
  if (s.session) pair("--session", *s.session);
  if (s.control) argv.emplace_back("--control");
  return argv;
}

bridlewick::RunRequest build_bridlewick_request(const TurnSettings& s) {
  bridlewick::RunRequest request;
  request.prompts = {s.prompt};
  request.config_files.assign(s.config_files.begin(), s.config_files.end());
  request.mock_harness = s.mock_harness;
  request.system = s.system;
  if (s.cwd) request.cwd = std::filesystem::path(*s.cwd);
  request.session = s.session;
  request.history_name = s.history_name;
  for (const auto& [key, value] : s.history_labels) {
    request.history_labels.push_back(fmt::format("{}={}", key, value));
  }
  request.stream = s.stream;
  request.control = s.control;
  request.events = s.events;
  // Matches the unconditional `--history` of the argument list.
  request.history = true;
  return request;
}

// Turn 3 of a worker without a scope gives only "role" and "turn". A label that is set but empty
// is kept, since only an absent one is replaced.
HistoryLabels build_history_labels(const std::optional<std::string>& scope_name,
                                   const std::optional<std::string>& label, LabelRole role,
                                   std::uint64_t turn) {
  HistoryLabels labels;
  if (scope_name) labels["session"] = *scope_name;
  labels["turn"] = std::to_string(turn);
  labels["role"] = std::string(label_role_word(role));
  if (role != LabelRole::worker) labels["judge"] = label.value_or("bridlewick");
  return labels;
}

// Leaves the config files, mock harness entries and history labels empty; `with_history_labels`
// and `copy_mock_harness` can fill in the last two.
TurnSettings build_agent_turn_settings(std::string system, std::string cwd,
                                       std::optional<std::string> session, bool stream,
                                       bool control, std::string prompt) {
  TurnSettings s;
  s.prompt = std::move(prompt);
  s.system = std::move(system);
  s.cwd = std::move(cwd);
  s.control = control && session.has_value();
  // Copied before the next line moves `session` away; in the other order the history name would
  // come from a moved-from string.
  s.history_name = session;
  s.session = std::move(session);
  s.events = true;
  s.stream = stream;
  return s;
}

// Unlike the worker's turn, the history name comes from the context and is independent of the
// session, and events are on only if the context asks for them.
TurnSettings build_judge_turn_settings(const JudgeTurnContext& context,
                                       std::optional<std::string> session, bool control) {
  TurnSettings s;
  s.config_files = context.config_files;
  s.mock_harness = context.mock_harness;
  s.prompt = context.prompt;
  s.cwd = context.cwd;
  s.control = control && session.has_value();
  s.session = std::move(session);
  s.history_name = context.history_name;
  s.history_labels = context.history_labels;
  s.events = context.events;
  return s;
}

// Replaces the labels outright instead of merging them, and works on its own copy of the settings,
// as `copy_mock_harness` does.
TurnSettings with_history_labels(TurnSettings settings, const HistoryLabels& labels) {
  settings.history_labels = labels;
  return settings;
}

TurnSettings copy_mock_harness(TurnSettings settings, const std::vector<std::string>& entries) {
  settings.mock_harness = entries;
  return settings;
}

}  // namespace vantorel
