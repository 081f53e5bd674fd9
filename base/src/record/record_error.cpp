// Rendering a record error with its position.
#include "base/record/record_error.hpp"

#include <fmt/format.h>

namespace base {

std::string RecordError::text() const {
  if (!pos) return message;
  return fmt::format("{} at line {}, column {}", message, pos->line, pos->column);
}

}  // namespace base
