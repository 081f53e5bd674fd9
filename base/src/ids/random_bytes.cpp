/*
 * Advances through the buffer by what getrandom returns; an error other than EINTR ends the
 * process.
 */
#include "base/ids/random_bytes.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace base {

void fill_random_bytes(uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // Flags of 0 wait for the pool's initialisation.
    const ssize_t got = getrandom(data + done, size - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fputs("fatal: getrandom failed\n", stderr);
      std::abort();
    }
    done += static_cast<std::size_t>(got);
  }
}

}  // namespace base
