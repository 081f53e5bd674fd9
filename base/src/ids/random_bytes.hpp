#pragma once

#include <cstddef>
#include <cstdint>

namespace base {

// Fills the buffer from the kernel's random source (getrandom), retrying interrupted and
// partial reads. The kernel does not fail this once its pool is initialised; should it ever,
// the process aborts rather than hand out predictable bytes.
void fill_random_bytes(uint8_t* data, std::size_t size);

}  // namespace base
