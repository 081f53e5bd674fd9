// A validated judge configuration ready to run, with the two handles its host fills in.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "judge/config/resolved_config.hpp"
#include "judge/note/note_inbox.hpp"
#include "judge/spawn/provider_spawn.hpp"

namespace vantorel {

// How the loop paces worker turns that were lost to a cause a new instruction may heal (a rate
// limit, an overloaded service, a timeout, a garbled turn): before the pass that follows the n-th
// such turn in a row it waits `first_pause` doubled n-1 times, and the `most_in_a_row`-th lost
// turn in a row ends the loop, so a worker that cannot take a turn never spins the supervisor.
struct LostTurnPacing {
  std::chrono::milliseconds first_pause{1000};
  std::uint32_t most_in_a_row = 3;
};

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
