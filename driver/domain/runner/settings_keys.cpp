// Which keys of a configuration decide each refusal of a run's settings.
#include "driver/domain/runner/settings_keys.hpp"

#include <array>
#include <variant>

namespace bridlewick {
namespace {

namespace de = driver_errors;
using Keys = std::span<const std::string_view>;

// Maps each alternative of a driver error to a fixed list of configuration keys. settings_keys_of
// visits the variant, and overload resolution on the alternative's type picks the list, so the
// error's own fields are never read. The lists are constants with static storage, which is why the
// returned spans stay valid after the call and may be kept by callers.
constexpr std::array<std::string_view, 3> kSelection{"harnesses", "all", "exclude"};
constexpr std::array<std::string_view, 1> kHarnesses{"harnesses"};
constexpr std::array<std::string_view, 2> kChain{"run_mode", "harnesses"};
constexpr std::array<std::string_view, 2> kModels{"models", "run_mode"};
constexpr std::array<std::string_view, 1> kSchema{"schema_file"};
constexpr std::array<std::string_view, 2> kSchemaHarnesses{"schema_file", "harnesses"};
// The declared size must match the number of keys: a larger one compiles, but pads the list with
// empty names that readers would receive as keys.
constexpr std::array<std::string_view, 4> kStream{"schema_file", "stream", "run_mode", "harnesses"};
constexpr std::array<std::string_view, 2> kStreamServer{"stream", "harnesses"};
constexpr std::array<std::string_view, 2> kMode{"mode", "bypass"};
constexpr std::array<std::string_view, 1> kFormat{"output_format"};
constexpr std::array<std::string_view, 1> kTimeout{"timeout"};
constexpr std::array<std::string_view, 1> kReasoning{"reasoning"};

Keys keys_of(const de::NoHarnessSelected&) {
  return kSelection;
}
Keys keys_of(const de::UnknownHarness&) {
  return kSelection;
}
Keys keys_of(const de::UnknownVariant&) {
  return kSelection;
}
Keys keys_of(const de::SchemaFileRead&) {
  return kSchema;
}
Keys keys_of(const de::InvalidSchema&) {
  return kSchema;
}
Keys keys_of(const de::SchemaPastArgumentLimit&) {
  return kSchemaHarnesses;
}
Keys keys_of(const de::FallbackConflict&) {
  return kChain;
}
// Shares run_mode with FallbackConflict, but there it comes first and here it follows models.
Keys keys_of(const de::MultiModelConflict&) {
  return kModels;
}
Keys keys_of(const de::ControlWithSchema&) {
  return kSchema;
}
Keys keys_of(const de::ControlNeedsSingleHarness&) {
  return kChain;
}
Keys keys_of(const de::ControlUnsupported&) {
  return kHarnesses;
}
Keys keys_of(const de::ControlModeEnv&) {
  return kMode;
}
Keys keys_of(const de::ControlStreamServer&) {
  return kStreamServer;
}
Keys keys_of(const de::ControlFormatConflict&) {
  return kFormat;
}
Keys keys_of(const de::SessionNeedsSingleHarness&) {
  return kChain;
}
Keys keys_of(const de::SessionUnsupported&) {
  return kHarnesses;
}
Keys keys_of(const de::SessionUnderControl&) {
  return kHarnesses;
}
Keys keys_of(const de::SessionHarnessMismatch&) {
  return kHarnesses;
}
Keys keys_of(const de::SessionFormatConflict&) {
  return kFormat;
}
Keys keys_of(const de::InvalidStream&) {
  return kStream;
}
Keys keys_of(const de::ModeUnsupported&) {
  return kMode;
}
Keys keys_of(const de::TimeoutTooLarge&) {
  return kTimeout;
}
Keys keys_of(const de::ReasoningUnsupported&) {
  return kReasoning;
}
// Catches every alternative without an overload of its own, since an exact non-template match wins
// over this template. A newly added error therefore compiles without notice and yields an empty
// span.
Keys keys_of(const auto&) {
  return {};
}

}  // namespace

// The generic lambda finds the overloads by ordinary lookup, so a new one belongs above this
// function.
std::span<const std::string_view> settings_keys_of(const DriverError& error) {
  return std::visit([](const auto& alternative) { return keys_of(alternative); }, error);
}

}  // namespace bridlewick
