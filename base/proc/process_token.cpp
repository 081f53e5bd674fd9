// Tokens as anonymous memory files: no folder needs to be writable, nothing is left on disk, and
// the inode lives exactly as long as some process holds it.
#include "base/proc/process_token.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace base {
namespace {

// A memory file's name may hold at most 249 bytes.
constexpr std::size_t kMaxTokenName = 249;

}  // namespace

std::optional<InodeId> inode_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return InodeId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

FsResult<ProcessToken> make_process_token(std::string_view label) {
  std::string name(kTokenLinkPrefix.substr(std::string_view("/memfd:").size()));
  if (!label.empty() && name.size() + 1 + label.size() <= kMaxTokenName) {
    name += ':';
    name += label;
  }
#ifdef SYS_memfd_create
  const int raw = static_cast<int>(::syscall(SYS_memfd_create, name.c_str(), MFD_CLOEXEC));
#else
  errno = ENOSYS;
  const int raw = -1;
#endif
  if (raw < 0) return std::unexpected(FsError::from_errno(errno));
  ProcessToken token{UniqueFd(raw), {}};
  const auto id = inode_of(token.fd.get());
  if (!id) return std::unexpected(FsError::from_errno(errno));
  token.id = *id;
  return token;
}

int keep_across_exec(int fd) {
  return ::fcntl(fd, F_SETFD, 0) == 0 ? 0 : errno;
}

}  // namespace base
