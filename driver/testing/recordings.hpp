// Outputs of the real agent CLIs that this project recorded itself and keeps as its own test
// fixtures (driver/tests/recordings/<harness>/...), so that the tests that replay them run in a
// bare clone, without the shared suites.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace bridlewick::testing {

// The path of a kept recording, `relative` to driver/tests/recordings.
std::filesystem::path recording_path(std::string_view relative);

// A kept recording's bytes, without a first line that starts "# source:" (where a recording says
// how it was made): what the tool itself printed.
std::string read_recording(std::string_view relative);

// A kept recording's lines, as a stand-in prints them.
std::vector<std::string> recorded_lines(std::string_view relative);

// `text` without a first line that starts "# source:", as the shared suites' newer samples open.
std::string without_source_line(std::string text);

}  // namespace bridlewick::testing
