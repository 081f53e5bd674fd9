// A validated judge configuration ready to run, with the two handles its host fills in.
#pragma once

#include <cstdint>

#include <functional>
#include <memory>
#include <optional>

#include "judge/config/resolved_config.hpp"
#include "judge/conversation/lost_turn_pacing.hpp"
#include "judge/note/note_inbox.hpp"
#include "judge/spawn/provider_spawn.hpp"

namespace vantorel {

// What the host lends the waits the loop makes of its own accord (the pause after a lost worker
// turn). `stop` is looked at beside the spawn hook's stop, so that the host's own end of the
// member (a condemnation, which the spawn hook leaves to the host) cuts a wait short as a cancel
// does; `waiting` hears true as a wait begins and false as it ends, so that the host's liveness
// rules take the wait for one the member is meant to make, not for a stall. Either may be empty.
struct HostWaitHooks {
  std::function<bool()> stop;
  std::function<void(bool)> waiting;
};

// What `run_conversation` runs: the settings (`config.max_turns` is the turn limit in force),
// the host's spawn hook installed into every provider (its stop also cuts a pause short), the
// inbox through which notes reach the conversation, the pacing of lost worker turns and the host's
// part in the waits that pacing makes.
struct ConversationPlan {
  ResolvedConfig config;
  std::shared_ptr<SpawnHook> spawn_hook;
  std::optional<NoteInbox> note_inbox;
  LostTurnPacing lost_turn_pacing;
  HostWaitHooks host_waits;
  // Which launch of its member this conversation is (1 for the first): a relaunch is a new
  // conversation, so its worker takes its turns under a session of its own.
  std::uint64_t launch = 1;
};

}  // namespace vantorel
