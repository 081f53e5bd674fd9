// Recognises a worker and a supervisor that keep exchanging the same short reply with no tool
// activity, so the conversation can settle instead of spending its turns.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel {

// Longest instruction and reply, in characters, that still count as a no-op exchange.
inline constexpr std::size_t kNoopMaxChars = 240;
// Equal no-op replies in a row after which the conversation settles.
inline constexpr int kNoopRepeatsToSettle = 2;

// The reply's maximal runs of letters and digits (Unicode letters and digits included), joined
// with single spaces; case is kept.
std::string normalize_noop_reply(std::string_view reply);

// The previous no-op reply, normalized, and how many times in a row it came.
class NoopTracker {
 public:
  // Records one worker turn and answers whether the same no-op reply has now come
  // `kNoopRepeatsToSettle` times in a row. A turn with tool events or with a long instruction
  // or reply clears the tracker.
  bool record(std::string_view instruction, std::string_view reply, bool had_tool_events);

 private:
  std::optional<std::string> previous_;
  int repeats_ = 0;
};

}  // namespace vantorel
