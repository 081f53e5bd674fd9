// Finding the answer line of a model's free text, shared by verdict parsing and evidence turns.

#include "judge/verdict/answer_lines.hpp"

#include "base/text/utf8.hpp"

namespace vantorel {

std::string_view last_non_blank_line(std::string_view answer) {
  if (answer.ends_with('\n')) answer.remove_suffix(1);
  for (;;) {
    std::size_t start = answer.rfind('\n');
    std::string_view line = start == std::string_view::npos ? answer : answer.substr(start + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view trimmed = base::trim_white_space(line);
    if (!trimmed.empty()) return trimmed;
    if (start == std::string_view::npos) return {};
    answer = answer.substr(0, start);
  }
}

}  // namespace vantorel
