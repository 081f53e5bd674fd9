/*
 * Turns the text of an event log into parsed envelopes and those into a bare list of kinds, so
 * that a test can compare the sequence of a whole run in one expectation.
 */
#pragma once

#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/event/output_writer.hpp"
#include "app/testing/memory_writer.hpp"
#include "base/json/json.hpp"
#include "base/json/json_writer.hpp"
#include "base/testing/temp_dir.hpp"

namespace tessaloom::testing {

// Each non-empty line parsed as JSON.
inline std::vector<base::Json> read_json_lines(const std::string& text) {
  std::vector<base::Json> lines;
  std::istringstream in(text);
  std::string line;
  // A last line without its newline is still returned by getline, so it is parsed too.
  while (std::getline(in, line)) {
    if (!line.empty()) lines.push_back(base::Json::parse(line));
  }
  return lines;
}

// The kinds of the envelopes, in the order given.
inline std::vector<std::string> kinds_of(const std::vector<base::Json>& envelopes) {
  std::vector<std::string> kinds;
  for (const auto& envelope : envelopes) kinds.push_back(envelope["kind"].get<std::string>());
  return kinds;
}

}  // namespace tessaloom::testing
