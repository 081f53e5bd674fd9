#pragma once

#include <filesystem>

#include "app/event/emitter.hpp"
#include "base/json/json_fwd.hpp"
#include "app/run/engine_outcome.hpp"
#include "base/json/json.hpp"

namespace tessaloom {

// Writes the engine's report to the member's report.json (replaced whole, so a reader never sees
// a shortened report), emits member-settled with the report's `verdicts` and `completion_reason`
// and the report artifact, and gives settled or incomplete by `completed`.
EngineOutcome write_member_report(const EventEmitter& emitter, base::Json report, bool completed,
                                  const std::filesystem::path& member_dir);

}  // namespace tessaloom
