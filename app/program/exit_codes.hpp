#pragma once

#include <array>

namespace tessaloom {

// The statuses `tessaloom` ends with. A verb returns one of these; a run ended by signal N
// returns kExitSignalBase + N. The reference's table of exit codes is held to this list.
inline constexpr int kExitDone = 0;
// A member that ran did not settle, smoke's turn did not pass, or interrupt could not run the
// driver.
inline constexpr int kExitFailed = 1;
// A usage error or a refusal ("invalid config: ..."): nothing the user asked for was done.
inline constexpr int kExitRefused = 2;
// interrupt: nothing took the request.
inline constexpr int kExitNotDelivered = 3;
// run --detach: the background run lives but had not told its run id when the wait ended.
inline constexpr int kExitStillStarting = 4;
inline constexpr int kExitSignalBase = 128;

inline constexpr std::array<int, 5> kExitCodes = {kExitDone, kExitFailed, kExitRefused,
                                                  kExitNotDelivered, kExitStillStarting};

}  // namespace tessaloom
