#pragma once

#include <expected>
#include <optional>
#include <string>

#include "base/toml/toml_value.hpp"

namespace bridlewick {

// Why a TOML value could not become a configuration record: the message, and where the
// offending text stands (span and key path of the value or key that failed).
struct ConfigReadError {
  std::string message;
  std::optional<base::TomlSpan> span;
  base::TomlKeyPath path;
};

template <class T>
using ConfigReadResult = std::expected<T, ConfigReadError>;

}  // namespace bridlewick
