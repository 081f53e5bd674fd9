#pragma once

// A bound or grace as the system's messages word it.

#include <chrono>
#include <string>

namespace base {

// Whole seconds as "5 s", anything finer as "2500 ms": the figure a user set or reads elsewhere.
std::string span_text(std::chrono::milliseconds span);

}  // namespace base
