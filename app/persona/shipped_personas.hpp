#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace tessaloom {

// The names of the personas built into the program, in name order.
std::span<const std::string_view> shipped_persona_names();

// The YAML text of the built-in persona of exactly that name.
std::optional<std::string_view> shipped_persona_text(std::string_view name);

}  // namespace tessaloom
