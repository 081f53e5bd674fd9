// Private temporary directories and the exclusive files created in them.
#include "base/fs/private_temp_dir.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/error/try.hpp"
#include "base/fs/atomic_write.hpp"
#include "base/fs/fd_io.hpp"
#include "base/fs/unique_fd.hpp"

namespace base {
namespace {

// Shared by all directories in the process and never reset: "prompt-0" in one may be followed by
// "schema-1" in another.
std::atomic<unsigned long long> g_next_file{0};

}  // namespace

FsResult<PrivateTempDir> PrivateTempDir::create(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::filesystem::path root = tmp && *tmp ? std::filesystem::path(tmp) : "/tmp";
  // mkdtemp writes the chosen name over the six X in place, so the string must be writable and
  // holds the real path afterwards.
  std::string pattern = (root / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(FsError::from_errno(errno));
  return PrivateTempDir(std::filesystem::path(pattern));
}

// Emptying the source's path keeps its destructor from removing the directory that now belongs to
// this object.
PrivateTempDir::PrivateTempDir(PrivateTempDir&& other) noexcept
    : path_(std::exchange(other.path_, std::filesystem::path())) {}

PrivateTempDir::~PrivateTempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  // This overload reports a failed removal through the code instead of throwing filesystem_error,
  // which would end the program from a destructor.
  std::filesystem::remove_all(path_, ignored);
}

FsResult<std::filesystem::path> PrivateTempDir::write_file(std::string_view stem,
                                                           std::string_view bytes) {
  const std::filesystem::path file =
      path_ / (std::string(stem) + "-" + std::to_string(g_next_file.fetch_add(1)));
  BASE_TRY_VOID(write_new_file(file, bytes, 0600, true));
  return file;
}

}  // namespace base
