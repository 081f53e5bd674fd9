#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bridlewick {

struct ArgvRequest;
struct ReasoningDelivery;

// One turn's command line as a builder leaves it: the options (the program first), to which the
// turn's extra arguments are appended, and the operands (a session id, the prompt), which
// composition puts last, after "--". A prompt is an agent's or a document's text: behind "--" it
// is data to the tool's parser whatever it begins with, so it can never become an option, and
// the extra arguments, which are options by design, stay in front of it.
struct HarnessArgv {
  std::vector<std::string> options;
  std::vector<std::string> operands;

  bool operator==(const HarnessArgv&) const = default;
};

// One argv builder per harness: the words of one turn. Total over every permission mode and
// input mode; they never fail.
using ArgvBuilder = HarnessArgv (*)(const ArgvRequest& request);

HarnessArgv build_claude_code_argv(const ArgvRequest& request);
HarnessArgv build_codex_argv(const ArgvRequest& request);
HarnessArgv build_opencode_argv(const ArgvRequest& request);
HarnessArgv build_goose_argv(const ArgvRequest& request);
HarnessArgv build_qwen_argv(const ArgvRequest& request);
HarnessArgv build_crush_argv(const ArgvRequest& request);
HarnessArgv build_copilot_argv(const ArgvRequest& request);
HarnessArgv build_cursor_argv(const ArgvRequest& request);

// A flag and the value, or "-c" and "key=value"; nothing for a model suffix or no delivery.
std::vector<std::string> build_reasoning_args(const std::optional<ReasoningDelivery>& delivery,
                                              std::string_view value);

// "-c", "features.plugins=false" when plug-ins are off; nothing when they are on.
std::vector<std::string> codex_plugin_args(bool plugins);

}  // namespace bridlewick
