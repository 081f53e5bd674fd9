#pragma once

// The phrases by which a caller tells two of the driver's refusals from every other failure of a
// run, to fall back on a plainer run: a refused controlled turn, and a harness that keeps no
// session. The caller runs the driver's executable as a child, and a refusal crosses that process
// boundary only as the text printed on standard error, so the text is all there is to match. The
// driver's messages of these refusals are checked against the phrases when they are compiled, so
// a rewording that drops its phrase fails to build instead of silently ending the fallback.

#include <array>
#include <string_view>

namespace bridlewick {

// A refusal of a controlled turn names one of these.
inline constexpr std::string_view kControlFlagPhrase = "--control";
inline constexpr std::string_view kControlSocketPhrase = "control socket";
inline constexpr std::string_view kControlledTurnPhrase = "controlled turn";
inline constexpr std::array<std::string_view, 3> kTurnControlPhrases = {
    kControlFlagPhrase, kControlSocketPhrase, kControlledTurnPhrase};

// A refusal of `--session` for a harness without sessions says this.
inline constexpr std::string_view kNoSessionPhrase = "does not support --session";

// Whether `text` contains, case-sensitively, one of the turn-control phrases.
constexpr bool mentions_turn_control(std::string_view text) {
  for (std::string_view phrase : kTurnControlPhrases) {
    if (text.find(phrase) != std::string_view::npos) return true;
  }
  return false;
}

// Whether `text` contains the no-session phrase.
constexpr bool mentions_no_session(std::string_view text) {
  return text.find(kNoSessionPhrase) != std::string_view::npos;
}

}  // namespace bridlewick
