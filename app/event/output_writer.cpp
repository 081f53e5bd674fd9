// Where a run's event lines go besides events.jsonl: a descriptor written whole, with the
// write errors kept for the caller.
#include "app/event/output_writer.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/fs/os_error.hpp"
#include "base/error/try.hpp"
#include "base/fs/fd_io.hpp"

namespace tessaloom {

std::expected<void, std::string> OutputWriter::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    auto taken = BASE_TRY(write(bytes));
    if (taken == 0) return std::unexpected(std::string("failed to write whole buffer"));
    bytes.remove_prefix(std::min(taken, bytes.size()));
  }
  return {};
}

std::expected<std::size_t, std::string> FdOutputWriter::write(std::string_view bytes) {
  const ssize_t n = base::retry_on_eintr([&] { return ::write(fd_, bytes.data(), bytes.size()); });
  if (n < 0) return std::unexpected(base::os_error_text(errno));
  return static_cast<std::size_t>(n);
}

}  // namespace tessaloom
