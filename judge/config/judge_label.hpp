#pragma once

#include <string_view>

namespace vantorel {

// A judge label as written: ASCII letters, digits, '-' and '_', at least one.
constexpr bool is_judge_label(std::string_view label) {
  if (label.empty()) return false;
  for (const char c : label) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace vantorel
