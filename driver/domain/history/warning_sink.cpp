// Where the stores' warnings go: one line per write on standard error.
#include "driver/domain/history/warning_sink.hpp"

#include <unistd.h>

namespace bridlewick {

void warn_to_stderr(const std::string& line) {
  const std::string text = line + "\n";
  // One write, so warnings of concurrent jobs never interleave inside a line.
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace bridlewick
