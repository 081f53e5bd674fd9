#pragma once

// The events that say which harness ran each driver-backed role turn of a judge member's
// conversation: a fallback-advanced per candidate that fell through, then the bridlewick-session
// that locates the turn's history.

#include <optional>

#include "app/event/emitter.hpp"
#include "judge/conversation/conversation_outcome.hpp"

namespace tessaloom {

// Emits the attribution events of every record of the timing, in record order; nothing without
// a timing. A record gets its bridlewick-session only when its history file is an absolute
// "<store>/<project>/<session>.jsonl" path of plain UTF-8 names and a candidate that ran (and did
// not fail, or ended "ok") has a history id.
void emit_judge_turn_attribution(const EventEmitter& emitter,
                                 const std::optional<vantorel::ConversationTiming>& timing);

}  // namespace tessaloom
