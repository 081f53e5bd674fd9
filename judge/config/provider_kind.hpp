#pragma once

#include <array>
#include <string_view>

namespace vantorel {

enum class ProviderKind;  // defined with the configuration records

// The kinds' names in their order (the enumeration's numbers): the words written in documents
// and shown in messages.
inline constexpr std::array<std::string_view, 4> kProviderKindNames = {"bridlewick", "command",
                                                                       "split", "llmlint"};

// A kind as hosts offer it for a word they take (`VANTOREL_PROVIDER`): its name and help line.
struct ProviderKindValue {
  std::string_view name;
  std::string_view help;
};

std::string_view provider_kind_name(ProviderKind kind);
ProviderKindValue provider_kind_possible_value(ProviderKind kind);

}  // namespace vantorel
