#pragma once

// The marks by which a process is known as some work's, whatever process group or session it
// moved to: the environment entries the driver and the graph runner give what they start. One
// list, so that a process started to serve beyond the work that started it can shed them all.

#include <array>
#include <string_view>

namespace base {

// A driver turn's mark: every process of the turn carries it (see driver/io/turn/live_process).
inline constexpr std::string_view kTurnMarkVar = "BRIDLEWICK_TURN";
// A graph member's scratch directory: every process of the member's work carries it.
inline constexpr std::string_view kScratchDirVar = "TESSALOOM_SCRATCH_DIR";
// The pipe a detached run's child names its run through: held by the run being set up.
inline constexpr std::string_view kDetachIdFdVar = "TESSALOOM_DETACH_ID_FD";

inline constexpr std::array<std::string_view, 3> kOwnershipMarkVars{kTurnMarkVar, kScratchDirVar,
                                                                    kDetachIdFdVar};

}  // namespace base
