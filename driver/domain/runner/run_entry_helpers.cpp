// Small decisions the run entry makes once per candidate or once per run.
#include "driver/domain/runner/run_entry_helpers.hpp"

#include "driver/domain/adapters/command/turn_command.hpp"
#include "driver/domain/harness/harness_descriptor.hpp"

namespace bridlewick {

// Settles the output format of a candidate, looks up results and builds the command words to
// record. choose_output_format passes its choice through printed_format, so even an explicit
// format is lowered to what the harness can print. The other functions are independent of these
// two and keep no state.
OutputFormat printed_format(const HarnessDescriptor& descriptor, OutputFormat requested) {
  if (!descriptor.takes_output_format) return OutputFormat::Text;
  if (requested == OutputFormat::StreamJson && !descriptor.prints_stream_json) {
    return OutputFormat::Json;
  }
  return requested;
}

OutputFormat choose_output_format(std::optional<OutputFormat> explicit_format, bool keeps_history,
                                  bool history_stream_or_events,
                                  const HarnessDescriptor& descriptor,
                                  const std::optional<std::string>& bound_identity,
                                  std::string_view candidate) {
  // Each rule returns at once, so their order is their priority: an explicit format beats history,
  // and history with timing telemetry beats streaming.
  auto chosen = [&] {
    if (explicit_format) return *explicit_format;
    if (keeps_history && descriptor.timing_telemetry) return descriptor.timing_format;
    if (history_stream_or_events)
      return descriptor.streaming_format.value_or(descriptor.default_format);
    if (bound_identity && *bound_identity == candidate) {
      // The empty test guards front(), which needs at least one format.
      return descriptor.session_formats.empty() ? descriptor.default_format
                                                : descriptor.session_formats.front();
    }
    return descriptor.default_format;
  };
  // What the harness is asked for is what it can print, and its output is read as that.
  return printed_format(descriptor, chosen());
}

const RunResult* find_result_by_harness(std::span<const RunResult> results,
                                        std::string_view identity) {
  // Later results with the same identity are ignored. The pointer refers into the caller's
  // results, so it is valid only as long as they are; null means no match.
  for (const RunResult& result : results) {
    if (result.harness_id == identity) return &result;
  }
  return nullptr;
}

std::vector<std::string> server_launch_words(const std::optional<std::string>& executable,
                                             const ServerLaunch& launch) {
  std::vector<std::string> words;
  if (executable) words.push_back(*executable);
  // Order matters: executable, launch words, then address words. Without an executable the list
  // starts at the launch words.
  for (std::string_view word : launch.argv) words.emplace_back(word);
  for (std::string_view word : launch.address_args) words.emplace_back(word);
  return words;
}

std::vector<std::string> turn_command_words(const TurnSpec* spec) {
  // A null spec must return here, before it is dereferenced below.
  if (!spec) return {};
  return compose_harness_command(*spec).argv;
}

}  // namespace bridlewick
