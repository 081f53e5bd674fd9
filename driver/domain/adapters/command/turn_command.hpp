#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/domain/config/config_enums.hpp"

namespace bridlewick {

// A prompt or system text longer than this many bytes is kept off the command line.
inline constexpr std::size_t kLargeInputBytes = 65536;

struct HarnessDescriptor;

// How a turn's prompt reaches the harness: as an argument, on standard input, or through the
// harness's own streaming, app-server or ACP protocol.
enum class InputMode { Argument, Stdin, Protocol };

// The settings of one turn for one harness identity, as job planning hands them over.
struct TurnSpec {
  std::string binary;  // already resolved
  std::string prompt;
  // Appended after the builder's words: reasoning arguments, the identity's `args`, the
  // request's harness arguments, then the mock and spy wiring.
  std::vector<std::string> extra_args;
  std::optional<std::string> model;
  std::optional<std::string> system;
  std::optional<std::string> resume;
  // The name a new session is created under, for a harness whose caller names its sessions.
  std::optional<std::string> new_session;
  std::optional<std::string> system_file;
  // The private file the harness writes its usage into (its descriptor's `usage_file_flag`).
  std::optional<std::string> usage_file;
  const HarnessDescriptor* descriptor = nullptr;  // never null once planned
  bool fork = false;
  bool native_schema = false;
  bool plugins = false;
  OutputFormat output_format = OutputFormat::Text;
  InputMode input_mode = InputMode::Argument;
  PermissionMode mode = PermissionMode::Default;
};

// What a builder reads; views into the `TurnSpec` and the composed prompt, valid
// during the call.
struct ArgvRequest {
  std::optional<std::string_view> model;
  std::optional<std::string_view> system;
  std::optional<std::string_view> resume;
  std::optional<std::string_view> new_session;
  std::optional<std::string_view> json_schema;  // only on the native-schema path
  std::optional<std::string_view> system_file;
  std::optional<std::string_view> usage_file;
  std::string_view binary;
  std::string_view prompt;
  PermissionMode mode = PermissionMode::Default;
  OutputFormat output_format = OutputFormat::Text;
  InputMode input_mode = InputMode::Argument;
  bool fork = false;
  bool plugins = false;
};

// The previous answer of a turn whose structured output failed its schema, with the reasons.
struct SchemaRetry {
  std::string previous_response;
  std::vector<std::string> errors;
};

// What the child-process layer runs: the argument list (program first), the prompt as the
// harness sees it, and the standard-input payload when the prompt goes there.
struct HarnessCommand {
  std::vector<std::string> argv;
  std::string prompt;
  std::optional<std::string> stdin_payload;

  bool operator==(const HarnessCommand&) const = default;
};

// The whole command of one turn: prompt preamble, schema instruction and retry note, stdin
// payload, the descriptor's builder, extra arguments and codex's sandbox re-assertion.
HarnessCommand compose_harness_command(const TurnSpec& spec,
                                       std::optional<std::string_view> schema = std::nullopt,
                                       const SchemaRetry* retry = nullptr);

// The environment a harness gives every child of a turn in a mode: the descriptor's own
// pairs, then the mode's; a later pair of the same name wins when applied.
std::vector<std::pair<std::string, std::string>> harness_mode_env(
    const HarnessDescriptor& descriptor, PermissionMode mode);

// The note appended to the prompt of a turn repeated because its answer broke the schema.
std::string build_schema_retry_prompt(std::string_view schema, std::string_view previous,
                                      const std::vector<std::string>& errors);

}  // namespace bridlewick
