// Whole-file replacement: write a temporary file beside the target, then rename it over, so a
// reader sees the old content or the new one, never a part.
#include "base/fs/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "base/error/try.hpp"
#include "base/fs/fd_io.hpp"
#include "base/fs/unique_fd.hpp"

namespace base {

namespace {

// An empty `dir` is what parent_path() gives for a bare name such as "a.txt", and stands for the
// current directory.
void sync_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // best effort: the rename itself has already happened
  ::close(fd);
}

}  // namespace

// The name is tried before the suffix, and the suffix before the default. For "d/a.json",
// temp_name "t" gives "d/t", temp_suffix ".staging" gives "d/a.json.staging", and pid 12 with tid
// 15 gives "d/a.json.12.15.tmp". The file belongs beside the target because rename() cannot cross
// file systems.
std::filesystem::path atomic_temp_path(const std::filesystem::path& target,
                                       const AtomicWriteOptions& options) {
  if (!options.temp_name.empty()) return target.parent_path() / options.temp_name;
  const std::string suffix = options.temp_suffix.empty()
                                 ? fmt::format(".{}.{}.tmp", ::getpid(), ::gettid())
                                 : options.temp_suffix;
  std::filesystem::path temp = target;
  temp += suffix;
  return temp;
}

std::expected<void, AtomicWriteFailure> write_file_atomic_pieces(
    const std::filesystem::path& target, const std::function<void(const PieceWriter&)>& produce,
    const AtomicWriteOptions& options) {
  // Drops what it is given; the two early exits run `produce` with it, which keeps the promise of
  // exactly one run.
  const PieceWriter pass_over = [](std::string_view) {};
  if (auto ok = check_path_has_no_nul(target); !ok) {
    produce(pass_over);
    return std::unexpected(AtomicWriteFailure{false, ok.error()});
  }
  const std::filesystem::path temp = atomic_temp_path(target, options);

  // A temporary file left behind by an earlier writer is replaced, never written through:
  // O_EXCL also refuses to follow a symbolic link in its place.
  ::unlink(temp.c_str());
  const int raw = retry_on_eintr(
      [&] { return ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode); });
  if (raw < 0) {
    // Taken before `produce` runs, since the caller's code may overwrite errno.
    const FsError error = FsError::from_errno(errno);
    produce(pass_over);
    return std::unexpected(AtomicWriteFailure{false, error});
  }
  UniqueFd fd(raw);

  // For failures once the temporary file exists. The target is still untouched then, as the rename
  // has either not run or not succeeded.
  const auto fail = [&](bool at_rename, FsError error) -> std::expected<void, AtomicWriteFailure> {
    fd.reset();
    ::unlink(temp.c_str());
    return std::unexpected(AtomicWriteFailure{at_rename, std::move(error)});
  };

  FsResult<void> written;
  // After the first failed write `written` holds its error, so later pieces are skipped and that
  // error is the one reported.
  produce([&](std::string_view piece) {
    if (written) written = write_all(fd.get(), piece);
  });
  if (!written) return fail(false, written.error());
  // The data must reach the disk before the rename does, or a crash could leave the target's name
  // on an incomplete file.
  if (options.sync && ::fsync(fd.get()) != 0) return fail(false, FsError::from_errno(errno));
  // Closing can still report a delayed write error, so it is checked while the old target stands.
  if (const int err = fd.close(); err != 0) return fail(false, FsError::from_errno(err));
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(true, FsError::from_errno(errno));
  if (options.sync) sync_directory(target.parent_path());
  return {};
}

std::expected<void, AtomicWriteFailure> write_file_atomic_staged(
    const std::filesystem::path& target, std::string_view bytes,
    const AtomicWriteOptions& options) {
  return write_file_atomic_pieces(
      target, [bytes](const PieceWriter& write) { write(bytes); }, options);
}

FsResult<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                 const AtomicWriteOptions& options) {
  auto written = write_file_atomic_staged(target, bytes, options);
  if (!written) return std::unexpected(std::move(written.error().error));
  return {};
}

FsResult<void> write_new_file(const std::filesystem::path& path, std::string_view bytes,
                              mode_t mode, bool exact_mode) {
  const int raw = retry_on_eintr([&] {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  });
  if (raw < 0) return std::unexpected(FsError::from_errno(errno));
  UniqueFd fd(raw);
  // open() has applied the umask: mode 0666 under umask 022 gives 0644, and fchmod restores 0666.
  FsResult<void> written = exact_mode && ::fchmod(fd.get(), mode) != 0
                               ? std::unexpected(FsError::from_errno(errno))
                               : write_all(fd.get(), bytes);
  const int close_error = fd.close();
  // A close error counts only when nothing failed earlier, so the first cause is kept.
  if (written && close_error != 0) written = std::unexpected(FsError::from_errno(close_error));
  // Reached only after O_EXCL made the file here, so a file that stood there before is not
  // removed.
  if (!written) ::unlink(path.c_str());
  return written;
}

}  // namespace base
