// "Did you mean" suggestions for mistyped subcommands and options, by Jaro similarity.
#include "base/cmdline/suggest.hpp"

#include <algorithm>
#include <cstddef>

namespace base::cmdline {
namespace {

// Below this, the nearest candidate is usually a different word rather than a typo.
constexpr double kSuggestThreshold = 0.7;

}  // namespace

double jaro_similarity(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  // The usual half-length window, but at least one position, so that a swap of two
  // neighbouring letters in a short word ("dri" for "dir") still counts as alike.
  const std::size_t half = std::max(a.size(), b.size()) / 2;
  const std::size_t window = std::max<std::size_t>(half > 0 ? half - 1 : 0, 1);
  std::vector<bool> a_matched(a.size(), false);
  std::vector<bool> b_matched(b.size(), false);
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t lo = i > window ? i - window : 0;
    const std::size_t hi = std::min(b.size(), i + window + 1);
    for (std::size_t j = lo; j < hi; ++j) {
      if (!b_matched[j] && a[i] == b[j]) {
        a_matched[i] = true;
        b_matched[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  std::size_t transpositions = 0;
  std::size_t j = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a_matched[i]) continue;
    while (!b_matched[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  const double m = static_cast<double>(matches);
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
          (m - static_cast<double>(transpositions) / 2.0) / m) /
         3.0;
}

std::optional<std::string> suggest_word(std::string_view typed,
                                        const std::vector<std::string>& candidates) {
  std::optional<std::string> best;
  double best_score = kSuggestThreshold;
  for (const auto& candidate : candidates) {
    const double score = jaro_similarity(typed, candidate);
    if (score > best_score) {
      best_score = score;
      best = candidate;
    }
  }
  return best;
}

}  // namespace base::cmdline
