#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "driver/domain/names/history_labels.hpp"

namespace bridlewick {

// Where a session file lies in its store, derived from the store and the file's path.
struct LocatedSession {
  std::string history_dir;
  std::string history_project;
  std::string history_session;
  std::string history_file;
  std::string name;
  std::string project;
  HistoryLabels labels;
};

// One line of the pointer file: where the history of a started job will go.
struct HistoryPointer {
  std::string schema_version;
  std::string history_id;
  std::string history_dir;
  std::string history_project;
  std::string history_session;
  std::string history_file;
  std::string name;
  std::string project;
  std::string harness;
  std::optional<std::string> variant;
  std::string harness_id;
  std::string started;
  HistoryLabels labels;  // left out when empty
};

// Why a pointer could not be built or does not hold together.
struct HistoryPointerError {
  std::string text;
  // "not a history pointer: {}"
  std::string display() const { return "not a history pointer: " + text; }
  // HistoryPointerError("...")
  std::string debug() const;
};

std::expected<LocatedSession, std::string> locate_history_session(
    const std::filesystem::path& store, const std::filesystem::path& session_file,
    const std::string& name, const std::string& project, const HistoryLabels& labels);

std::expected<HistoryPointer, HistoryPointerError> build_history_pointer(
    const LocatedSession& located, const std::string& history_id, const std::string& identity,
    const std::string& started);

std::expected<HistoryPointer, HistoryPointerError> check_history_pointer(HistoryPointer pointer);

// The pointer's compact JSON, without a newline.
std::string serialize_history_pointer(const HistoryPointer& pointer);

}  // namespace bridlewick
