// The words of the configuration's enumerations: permission modes, run modes, output formats.
#include "driver/domain/config/config_enums.hpp"

namespace bridlewick {

namespace {

// Turns configuration words into enum values and back by position: an enumerator's number is its
// index in the matching name array, so enum and array must keep the same order. The parse
// functions share one exact search and return nothing for an unknown word.
template <typename E, std::size_t N>
std::optional<E> find_word(const std::array<std::string_view, N>& names, std::string_view word) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == word) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string_view permission_mode_name(PermissionMode mode) {
  // The index is not checked, so `mode` must be one of the declared enumerators.
  return kPermissionModeNames[static_cast<std::size_t>(mode)];
}

std::string_view output_format_name(OutputFormat format) {
  return kOutputFormatNames[static_cast<std::size_t>(format)];
}

std::optional<PermissionMode> parse_permission_mode(std::string_view word) {
  return find_word<PermissionMode>(kPermissionModeNames, word);
}

std::optional<RunMode> parse_run_mode(std::string_view word) {
  return find_word<RunMode>(kRunModeNames, word);
}

std::optional<OutputFormat> parse_output_format(std::string_view word) {
  return find_word<OutputFormat>(kOutputFormatNames, word);
}

std::string permission_mode_names() {
  std::string out;
  for (std::string_view name : kPermissionModeNames) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

}  // namespace bridlewick
