// No-op exchange detection.
#include "judge/conversation/noop_tracker.hpp"

#include "base/text/unicode_words.hpp"
#include "base/text/utf8.hpp"

namespace vantorel {

// Bytes that do not decode as UTF-8 separate runs just as punctuation does. "Done -- OK!" becomes
// "Done OK", and a reply without a letter or digit becomes the empty string.
std::string normalize_noop_reply(std::string_view reply) {
  std::string out;
  bool in_run = false;
  for (std::size_t pos = 0; pos < reply.size();) {
    const base::Utf8Step step = base::decode_utf8_at(reply, pos);
    const bool keep = step.valid && base::is_unicode_alphanumeric(step.code_point);
    if (keep) {
      if (!in_run && !out.empty()) out += ' ';
      out.append(reply.substr(pos, step.length));
    }
    in_run = keep;
    pos += step.length;
  }
  return out;
}

bool NoopTracker::record(std::string_view instruction, std::string_view reply,
                         bool had_tool_events) {
  // Clearing here breaks the row: the same reply before and after a tool turn counts as one, not
  // two.
  if (had_tool_events || base::utf8_char_count(instruction) > kNoopMaxChars ||
      base::utf8_char_count(reply) > kNoopMaxChars) {
    previous_.reset();
    repeats_ = 0;
    return false;
  }
  std::string normalized = normalize_noop_reply(reply);
  // An empty normalized reply still counts as a previous one, so "..." followed by "!!" is a
  // repeat.
  if (previous_ && *previous_ == normalized) {
    ++repeats_;
  } else {
    previous_ = std::move(normalized);
    repeats_ = 1;
  }
  return repeats_ >= kNoopRepeatsToSettle;
}

}  // namespace vantorel
