#pragma once

#include <dirent.h>

#include <memory>
#include <utility>

namespace base {

// Owned handles of the operating system: a file descriptor and a directory stream, each closed
// when dropped.

// Owns one file descriptor and closes it when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }

  // Closes the current descriptor (its close error is not reported) and takes `fd`.
  void reset(int fd = -1);

  // Closes the descriptor and reports the close's errno (0 on success).
  int close();

 private:
  int fd_ = -1;
};

// Closes a directory stream; with UniqueDir, an open directory listing that closes itself:
//   base::UniqueDir listing(::opendir(path.c_str()));
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

}  // namespace base
