// A conversation's outcome as the JSON object a host writes as its report.
#pragma once

#include "base/json/json_fwd.hpp"
#include "judge/conversation/conversation_outcome.hpp"

namespace vantorel {

// The outcome's report object: `schema_version`, `transcript` {`messages`}, then `verdicts`,
// `assessment`, `completion_reason`, `settled_reason`, `judge_decisions`, `usage`, `telemetry`
// and `processes` when present or not empty, `control` and `supervisor_control` always (null
// without a controllable turn) each followed by its `_unavailable` reason when recorded, and
// `stopped_early`. Optional values are left out rather than written as null.
base::Json outcome_to_json(const ConversationOutcome& outcome);

}  // namespace vantorel
