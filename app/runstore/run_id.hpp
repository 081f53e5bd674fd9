#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "app/program/app_error.hpp"

namespace tessaloom {

// A run's identifier: "{slug}-{unix ms}-{pid}". It names the run directory, is the stream of every
// envelope of the run and is kept in its record. Only lower-case letters, digits and hyphens.
struct RunId {
  std::string value;

  const std::string& str() const { return value; }
  bool operator==(const RunId&) const = default;
};

// The debug form `RunId("...")` that some messages print.
std::string run_id_debug(const RunId& id);

// The slug of a graph name: ASCII letters lower-cased, ASCII digits kept, every other character
// (each non-ASCII character counted once) one "-", runs not merged, leading and trailing "-"
// stripped. May be empty.
std::string run_id_slug(std::string_view name);

// The id of a run of the graph named `name` started at `instant`, for this process.
RunId new_run_id(std::string_view name, std::chrono::system_clock::time_point instant);

// Accepts a run id that came from outside (a verb's argument): non-empty, only "-", ASCII digits
// and lower-case letters, so it can never name a path outside the run store.
AppResult<RunId> check_run_id(std::string_view text);

}  // namespace tessaloom
