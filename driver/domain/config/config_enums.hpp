#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace bridlewick {

// The permission posture of a run's turns, from the most to the least restrained.
enum class PermissionMode { ReadOnly, Plan, Default, Edit, Auto, Bypass };

// Whether a selection runs side by side or as a chain that falls through on failure.
enum class RunMode { Parallel, Fallback };

// The output format asked of a harness.
enum class OutputFormat { Text, Json, StreamJson };

inline constexpr std::array<std::string_view, 6> kPermissionModeNames = {
    "read-only", "plan", "default", "edit", "auto", "bypass"};
inline constexpr std::array<std::string_view, 2> kRunModeNames = {"parallel", "fallback"};
inline constexpr std::array<std::string_view, 3> kOutputFormatNames = {"text", "json",
                                                                       "stream-json"};

std::string_view permission_mode_name(PermissionMode mode);
std::string_view output_format_name(OutputFormat format);

// Exact, case-sensitive matches of the words above.
std::optional<PermissionMode> parse_permission_mode(std::string_view word);
std::optional<RunMode> parse_run_mode(std::string_view word);
std::optional<OutputFormat> parse_output_format(std::string_view word);

// The six permission mode words joined by ", ".
std::string permission_mode_names();

}  // namespace bridlewick
