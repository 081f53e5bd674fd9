// The open history of a driver run and the session names derived from prompts.
#include "driver/domain/history/run_history.hpp"

#include <fmt/format.h>

#include <vector>

#include "base/text/utf8.hpp"
#include "base/time/civil.hpp"
#include "base/text/ascii.hpp"

namespace bridlewick {

std::string name_from_prompt(std::string_view prompt) {
  std::vector<std::string> words;
  std::string current;
  const auto finish_word = [&] {
    // A moved-from string has unspecified content, hence the clear that follows. The emptiness
    // test keeps runs of white space, and words made only of dropped characters, from adding empty
    // words.
    if (!current.empty()) words.push_back(std::move(current));
    current.clear();
  };
  for (std::size_t pos = 0; pos < prompt.size() && words.size() < 6;) {
    const base::Utf8Step step = base::decode_utf8_at(prompt, pos);
    pos += step.length;
    const char32_t c = step.code_point;
    // Only white space ends a word. Other characters outside letters and digits are dropped
    // without splitting, so "Don't re-run" gives "dont-rerun".
    if (step.valid && base::is_unicode_white_space(c)) {
      finish_word();
    } else if (c >= U'A' && c <= U'Z') {
      current.push_back(static_cast<char>(c - U'A' + U'a'));
    } else if (c < 0x80 && (base::is_ascii_lower(static_cast<char>(c)) ||
                             base::is_ascii_digit(static_cast<char>(c)))) {
      current.push_back(static_cast<char>(c));
    }
  }
  // The last word of a prompt may have no white space after it, so the end of the text closes it.
  if (words.size() < 6) finish_word();
  if (words.empty()) return "session";
  std::string name;
  for (const auto& word : words) {
    if (!name.empty()) name.push_back('-');
    name += word;
  }
  // The name is pure ASCII here, so a cut at 48 bytes cannot split a character. It can land just
  // after a joining "-", which is then removed.
  if (name.size() > 48) {
    name.resize(48);
    while (!name.empty() && name.back() == '-') name.pop_back();
  }
  return name;
}

bool is_session_path(std::string_view text) {
  const auto separator = text.find_first_of("/\\");
  if (separator == std::string_view::npos) return false;
  const std::string_view project = text.substr(0, separator);
  const std::string_view file = text.substr(separator + 1);
  if (file.find_first_of("/\\") != std::string_view::npos) return false;
  if (project.empty() || project == "." || project == ".." || project == ".index.d" ||
      project.find(':') != std::string_view::npos) {
    return false;
  }
  constexpr std::string_view ext = ".jsonl";
  // The strict size test refuses a file part that is nothing but the extension.
  return file.find(':') == std::string_view::npos && file.size() > ext.size() &&
         file.ends_with(ext);
}

std::optional<std::string> history_file_path(std::string_view project_slug,
                                             std::string_view session) {
  std::string path = fmt::format("{}/{}.{}", project_slug, session, "jsonl");
  // Checking the joined path also catches a slug or session that itself contains a separator,
  // since the path then has more than one.
  if (!is_session_path(path)) return std::nullopt;
  return path;
}

std::string session_stamp(std::int64_t unix_seconds) {
  // Floor division keeps times before 1970 right: -1 becomes day -1 and second 86399, giving
  // 19691231T235959Z.
  const std::int64_t days = base::floor_div(unix_seconds, 86400);
  const std::int64_t secs = base::floor_mod(unix_seconds, 86400);
  const base::CivilDate date = base::civil_from_days(days);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", date.year, date.month, date.day,
                     secs / 3600, (secs % 3600) / 60, secs % 60);
}

}  // namespace bridlewick
