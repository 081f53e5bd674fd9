// The texts of the message bus's errors: every variant's display in one table-like visit, so the
// wording lives in one place.
#include "bus/spool/spool_error.hpp"

#include <fmt/format.h>

#include "base/fs/os_error.hpp"
#include "base/variant/overloaded.hpp"

namespace quillmere {

// Casts truncate toward zero, so 1.5 s gives 1 second, which differs from the full wait, and the
// text is "1500ms". A wait of exactly 2 s gives "2s", zero gives "0s", and 999,999 ns gives "0ms".
std::string format_waited(std::chrono::nanoseconds waited) {
  using std::chrono::duration_cast;
  const auto seconds = duration_cast<std::chrono::seconds>(waited);
  // Both sides are compared in nanoseconds, so a remainder of even one nanosecond selects the
  // millisecond form.
  if (seconds == waited) return fmt::format("{}s", seconds.count());
  return fmt::format("{}ms", duration_cast<std::chrono::milliseconds>(waited).count());
}

// There is no catch-all handler, so a variant added to SpoolError without its own lambda here
// fails to compile instead of losing its text.
std::string fmt_spool_error(const SpoolError& error) {
  using base::path_text;
  return std::visit(
      base::Overloaded{
          [](const SpoolError::Invalid& e) {
            return fmt::format("{} is not {}: {}", path_text(e.path), e.what, e.reason);
          },
          [](const SpoolError::AlreadyBound& e) {
            return fmt::format(
                "{} is already bound by another receiver; a spool has one receiver at a time",
                path_text(e.dir));
          },
          [](const SpoolError::UnreadableDocument& e) {
            // Only the document's path is shown; the variant's `dir` is carried for callers and
            // left out of the text.
            return fmt::format("{} is not a document this build reads: {}", path_text(e.document),
                               e.reason);
          },
          [](const SpoolError::Withdrawn& e) {
            return fmt::format(
                "nothing took the message offered to the spool at {} within {}; it was withdrawn",
                path_text(e.dir), format_waited(e.waited));
          },
          [](const SpoolError::Abandoned& e) {
            return fmt::format(
                "the receiver of the spool at {} took the message ({}) and is no longer bound, "
                "with no answer written",
                path_text(e.dir), e.message);
          },
          [](const SpoolError::Refused& e) {
            return fmt::format("the receiver of the spool at {} refused the message: {}",
                               path_text(e.dir), e.reason);
          },
          [](const SpoolError::Io& e) {
            return fmt::format("cannot {} {}: {}", e.operation, path_text(e.path), e.error);
          },
          [](const SpoolError::Unserializable& e) {
            return fmt::format("the {} does not serialize: {}", e.what, e.error);
          },
      },
      error.detail);
}

// Copies the operation and path, so the error may outlive the arguments. Only the text of the
// FsError survives: a caller that branches on the error number, as the receiver does for ENOENT,
// must do so before calling this.
SpoolError spool_io_error(std::string_view operation, const std::filesystem::path& path,
                          const base::FsError& error) {
  return SpoolError{SpoolError::Io{std::string(operation), path, error.text}};
}

}  // namespace quillmere
