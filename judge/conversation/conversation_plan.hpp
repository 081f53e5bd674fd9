// A validated judge configuration ready to run, with the two handles its host fills in.
#pragma once

#include <memory>
#include <optional>

#include "judge/config/resolved_config.hpp"
#include "judge/conversation/lost_turn_pacing.hpp"
#include "judge/note/note_inbox.hpp"
#include "judge/spawn/provider_spawn.hpp"

namespace vantorel {

// What `run_conversation` runs: the settings (`config.max_turns` is the turn limit in force),
// the host's spawn hook installed into every provider (its stop also cuts a pause short), the
// inbox through which notes reach the conversation, and the pacing of lost worker turns.
struct ConversationPlan {
  ResolvedConfig config;
  std::shared_ptr<SpawnHook> spawn_hook;
  std::optional<NoteInbox> note_inbox;
  LostTurnPacing lost_turn_pacing;
};

}  // namespace vantorel
