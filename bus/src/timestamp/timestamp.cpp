/*
 * Formats the system clock's current time with the journal clock's own formatter.
 */
#include "bus/timestamp/timestamp.hpp"

#include <chrono>

#include "bus/journal/journal_clock.hpp"

namespace quillmere {

std::string now_rfc3339_millis() {
  return rfc3339_millis_at(std::chrono::system_clock::now());
}

}  // namespace quillmere
