#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driver/domain/config/config_enums.hpp"
#include "driver/domain/turn/run_result.hpp"

namespace bridlewick {

struct HarnessDescriptor;
struct ServerLaunch;
struct TurnSpec;

// The format a harness prints when a run asks it for `requested`: text for a harness whose
// command line takes no output format, json for stream-json asked of one that prints no
// stream-json of its own (its json lines are its stream), else the format asked for.
OutputFormat printed_format(const HarnessDescriptor& descriptor, OutputFormat requested);

// The output format of one candidate's turns, the first rule that applies deciding: an explicit
// format; with history, the harness's timing format when it has timing telemetry; with history,
// streaming or events asked for, its streaming format (else its default); the first
// session-bearing format when the candidate is the session's bound identity; else its default
// format. The harness is asked for the `printed_format` of that choice.
OutputFormat choose_output_format(std::optional<OutputFormat> explicit_format, bool keeps_history,
                                  bool history_stream_or_events,
                                  const HarnessDescriptor& descriptor,
                                  const std::optional<std::string>& bound_identity,
                                  std::string_view candidate);

// The first result whose `harness_id` is exactly the identity.
const RunResult* find_result_by_harness(std::span<const RunResult> results,
                                        std::string_view identity);

// The command recorded for a job submitted to a harness server: the executable (when given),
// the launch words and the address words (the "{address}" placeholder left in place).
std::vector<std::string> server_launch_words(const std::optional<std::string>& executable,
                                             const ServerLaunch& launch);

// The argument list of a turn's composed invocation (no retry note); empty without a spec.
std::vector<std::string> turn_command_words(const TurnSpec* spec);

}  // namespace bridlewick
