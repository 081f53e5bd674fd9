#pragma once

// The text of a caught failure, for the messages that report it: the one place that rethrows an
// exception only to read what it says.

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// A standard exception's message, else `otherwise` (a failure that is no standard exception, or
// no failure at all, carries no message of its own).
// With `system_cause`, a system error gives its cause alone ("Resource temporarily unavailable"),
// without the call that met it, for texts that name the call themselves.
std::string exception_text(const std::exception_ptr& failure, std::string_view otherwise,
                           bool system_cause = false);

// The text `make` builds, or the empty text when building it fails (no memory): for the paths
// that report a failure and must go on whether or not its text could be had.
template <class MakeText>
std::string text_or_empty(MakeText&& make) noexcept {
  try {
    return std::forward<MakeText>(make)();
  } catch (...) {
    return {};
  }
}

}  // namespace base
