// A tool's failure told as its whole text output, told apart from an answer that quotes it.
#include "driver/domain/adapters/output/text_failure.hpp"

#include <array>
#include <tuple>
#include <utility>

#include "base/text/utf8.hpp"

namespace bridlewick {
namespace {

// The three lines of goose's banner (its goose drawn beside the session, the model and the
// folder), each by how it begins once its leading blanks are gone.
constexpr std::array<std::string_view, 3> kBannerLines = {"__( O)>", "\\____)", "L L"};

// What goose says after the words of a failure.
constexpr std::string_view kRetryAdvice =
    "Please retry if you think this is a transient or recoverable error.";

// The first line of `text` and what follows its line feed.
std::pair<std::string_view, std::string_view> split_line(std::string_view text) {
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return {text, {}};
  return {text.substr(0, end), text.substr(end + 1)};
}

// The output without goose's banner, when it opens with one (blank lines before it aside).
std::string_view after_banner(std::string_view text) {
  std::string_view rest = text;
  auto [line, next] = split_line(rest);
  while (base::is_blank(line) && !next.empty()) {
    rest = next;
    std::tie(line, next) = split_line(rest);
  }
  for (std::string_view start : kBannerLines) {
    if (!base::trim_white_space(line).starts_with(start)) return text;
    rest = next;
    std::tie(line, next) = split_line(rest);
  }
  return rest;
}

}  // namespace

std::optional<std::string> whole_output_failure(std::string_view prefix,
                                                std::string_view stdout_text) {
  if (prefix.empty()) return std::nullopt;
  const std::string_view output = base::trim_white_space(after_banner(stdout_text));
  if (!output.starts_with(prefix)) return std::nullopt;
  std::string_view words = output.substr(prefix.size());
  const bool advised = words.ends_with(kRetryAdvice);
  if (advised) words.remove_suffix(kRetryAdvice.size());
  words = base::trim_white_space(words);
  // goose's words are one line, or one paragraph before its advice: a blank line inside them is
  // where an answer's own words would begin.
  for (std::string_view rest = words; !rest.empty();) {
    auto [line, next] = split_line(rest);
    if (base::is_blank(line) || (!advised && !next.empty())) return std::nullopt;
    rest = next;
  }
  return std::string(words);
}

}  // namespace bridlewick
