/*
 * Finds fixture files under the source directory compiled into the tests and returns them as text
 * or lines. recorded_lines reads through read_recording, which strips the source line, so no
 * caller sees it.
 */
#include "driver/testing/recordings.hpp"

#include <sstream>

#include "base/testing/temp_dir.hpp"

namespace bridlewick::testing {

std::filesystem::path recording_path(std::string_view relative) {
  return std::filesystem::path(TESSALOOM_SOURCE_DIR) / "driver/tests/recordings" / relative;
}

std::string read_recording(std::string_view relative) {
  return without_source_line(::base::testing::read_file_text(recording_path(relative)));
}

std::vector<std::string> recorded_lines(std::string_view relative) {
  std::vector<std::string> lines;
  std::istringstream in(read_recording(relative));
  // A final newline adds no empty last line, but blank lines in between are kept.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string without_source_line(std::string text) {
  constexpr std::string_view kSource = "# source:";
  if (!text.starts_with(kSource)) return text;
  std::size_t end = text.find('\n');
  // "# source: x\n{}" becomes "{}"; a source line without a newline leaves nothing.
  return end == std::string::npos ? std::string{} : text.substr(end + 1);
}

}  // namespace bridlewick::testing
