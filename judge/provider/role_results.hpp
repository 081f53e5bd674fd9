// What each role call of a provider answers: the worker's reply, the simulated user's message,
// the supervisor's decision, a verdict and an assessment. They are the command protocol's reply
// records, so a command provider hands its replies on as they were read.
#pragma once

#include "judge/command/command_roles.hpp"
#include "judge/command/provider_reply.hpp"

namespace vantorel {

// The worker's reply: text, tool events in reply order, `done` and optional usage.
using AgentReply = RespondPayload;
// The simulated user's next message, whether the user stops, optional usage.
using UserReply = UserPayload;
// The completion decision and optional usage.
using SupervisorAnswer = SupervisorReply;
// A verdict's value, reason and optional usage.
using Verdict = JudgePayload;
// The assessment text and optional usage.
using Assessment = AssessmentPayload;

}  // namespace vantorel
