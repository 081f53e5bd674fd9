// What each role call of a provider answers: the worker's reply, the simulated user's message,
// the supervisor's decision, a verdict and an assessment. They are the command protocol's reply
// records, so a command provider hands its replies on as they were read.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "driver/domain/turn/left_process.hpp"
#include "driver/domain/turn/usage.hpp"
#include "judge/engine/queries.hpp"
#include "judge/engine/transcript.hpp"
#include "judge/verdict/supervisor_answer.hpp"

namespace vantorel {

// Usage is the driver's usage record, as every kind reports it.
using bridlewick::Usage;

// The worker's turn. `events` null or left out is no events. `redirections` is not on the
// command protocol's wire: it holds, in order, the texts an operator redirected a driver-backed
// turn to while it ran, the last being the instruction the reply answers.
struct RespondPayload {
  std::string message;
  bool done = false;
  std::optional<Usage> usage;
  std::vector<ToolEvent> events;
  std::vector<std::string> redirections;
  // Not on the wire either: what a driver-backed turn's tool left running outside its process
  // group on purpose (a server, a daemon), so that the turn's event says what stays.
  std::vector<bridlewick::LeftProcess> left_running;

  bool operator==(const RespondPayload&) const = default;
};

// The simulated user's next message, and whether the user stops.
struct UserPayload {
  std::string message;
  bool stop = false;
  std::optional<Usage> usage;

  bool operator==(const UserPayload&) const = default;
};

// One verdict. The value is a boolean or any number; whether it fits the query is the judge
// role's to decide.
struct JudgePayload {
  JudgeValue value = false;
  std::string reason;
  std::optional<Usage> usage;

  bool operator==(const JudgePayload&) const = default;
};

// The free-text assessment.
struct AssessmentPayload {
  std::string text;
  std::optional<Usage> usage;

  bool operator==(const AssessmentPayload&) const = default;
};

// The supervisor's decision and the usage it reported.
struct SupervisorReply {
  SupervisorDecision decision;
  std::optional<Usage> usage;

  bool operator==(const SupervisorReply&) const = default;
};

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
