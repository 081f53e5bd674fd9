#pragma once

// The text of a caught failure, for the messages that report it: the one place that rethrows an
// exception only to read what it says.

#include <exception>
#include <string>
#include <string_view>

namespace base {

// A standard exception's message, else `otherwise` (a failure that is no standard exception, or
// no failure at all, carries no message of its own).
std::string exception_text(const std::exception_ptr& failure, std::string_view otherwise);

}  // namespace base
