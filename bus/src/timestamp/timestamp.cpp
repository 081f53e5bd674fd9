#include "bus/timestamp/timestamp.hpp"

#include "base/time/clock.hpp"

namespace quillmere {

std::string now_rfc3339_millis() {
  return base::now_rfc3339_millis();
}

}  // namespace quillmere
