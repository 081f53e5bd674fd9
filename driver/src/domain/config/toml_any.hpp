#pragma once

#include "base/toml/toml_value.hpp"

namespace bridlewick {

// A TOML value carried whole (a harness's own `hooks` or `settings`). Two are equal when they
// hold the same data, whatever their spans, paths or written form (inline or standard table).
struct TomlAny {
  base::TomlValue value;

  friend bool operator==(const TomlAny& a, const TomlAny& b);
};

bool toml_values_equal(const base::TomlValue& a, const base::TomlValue& b);

}  // namespace bridlewick
