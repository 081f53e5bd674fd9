// The harness driver's version, kept in this one file.
#include "driver/domain/version/driver_version.hpp"

namespace bridlewick {

std::string_view driver_version() {
  return "0.26.0";
}

}  // namespace bridlewick
