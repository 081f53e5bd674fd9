#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bridlewick {

struct ArgvRequest;
struct ReasoningDelivery;

// One argv builder per harness: the argument list of one turn, the program first. Total over
// every permission mode and input mode; they never fail.
using ArgvBuilder = std::vector<std::string> (*)(const ArgvRequest& request);

std::vector<std::string> build_claude_code_argv(const ArgvRequest& request);
std::vector<std::string> build_codex_argv(const ArgvRequest& request);
std::vector<std::string> build_opencode_argv(const ArgvRequest& request);
std::vector<std::string> build_goose_argv(const ArgvRequest& request);
std::vector<std::string> build_qwen_argv(const ArgvRequest& request);
std::vector<std::string> build_crush_argv(const ArgvRequest& request);
std::vector<std::string> build_copilot_argv(const ArgvRequest& request);
std::vector<std::string> build_cursor_argv(const ArgvRequest& request);

// A flag and the value, or "-c" and "key=value"; nothing for a model suffix or no delivery.
std::vector<std::string> build_reasoning_args(const std::optional<ReasoningDelivery>& delivery,
                                              std::string_view value);

// "-c", "features.plugins=false" when plug-ins are off; nothing when they are on.
std::vector<std::string> codex_plugin_args(bool plugins);

}  // namespace bridlewick
