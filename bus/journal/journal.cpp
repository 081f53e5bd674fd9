// Journals: appends that number their records by counting the file's line feeds under the lock,
// after cutting off what a writer that died mid-write left behind. This is the system's one line
// file that heals by cutting rather than by starting a new line (base's append_line): the torn
// bytes of a journal record are never a record, and every record's number depends on the count.
#include "bus/journal/journal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "base/error/try.hpp"
#include "base/fs/atomic_write.hpp"
#include "base/fs/fd_io.hpp"
#include "base/fs/file_read.hpp"

namespace quillmere {

namespace {

base::FsResult<void> seek(int fd, off_t offset, int whence) {
  if (::lseek(fd, offset, whence) < 0) return std::unexpected(base::FsError::from_errno(errno));
  return {};
}

void warn_on_stderr(std::string_view line) {
  (void)base::write_all(2, line);
}

}  // namespace

base::FsResult<base::FileLock> open_locked_journal(const std::filesystem::path& path) {
  // Not O_APPEND: healing truncates and the record is written at the position the heal left,
  // the end, under the lock.
  return base::FileLock::lock_path(path, {.mode = 0666});
}

base::FsResult<std::uint64_t> heal_torn_record(const base::FileLock& journal,
                                               const std::filesystem::path& path,
                                               const JournalWarning& warn) {
  const int fd = journal.fd();
  BASE_TRY_VOID(seek(fd, 0, SEEK_SET));
  auto content = BASE_TRY(base::read_to_end(fd));

  const auto records = static_cast<std::uint64_t>(std::count(content.begin(), content.end(), '\n'));
  if (content.empty() || content.back() == '\n') return records;

  const std::size_t last_feed = content.rfind('\n');
  const std::size_t kept = last_feed == std::string::npos ? 0 : last_feed + 1;
  const std::size_t torn = content.size() - kept;
  if (base::retry_on_eintr([&] { return ::ftruncate(fd, static_cast<off_t>(kept)); }) != 0) {
    return std::unexpected(base::FsError::from_errno(errno));
  }
  BASE_TRY_VOID(seek(fd, 0, SEEK_END));
  const std::string line =
      fmt::format("quillmere: healed a torn record of {} bytes at byte {} of {}\n", torn, kept,
                  base::path_text(path));
  (warn ? warn : warn_on_stderr)(line);
  return records;
}

base::FsResult<JournalAppend> append_journal_record(const std::filesystem::path& path,
                                                    const JournalRecordMaker& make_record,
                                                    const JournalWarning& warn) {
  auto journal = BASE_TRY(open_locked_journal(path));
  auto count = BASE_TRY(heal_torn_record(journal, path, warn));

  JournalAppend append{count + 1, false};
  auto record = make_record(append.seq);
  if (!record) return append;
  if (record->find('\n') != std::string::npos) {
    return std::unexpected(base::FsError::own("a journal record must not hold a line feed"));
  }
  // Record and line feed in one buffer: one write in the usual case, and a partial write is
  // finished under the same lock, so no other writer's bytes can come between.
  record->push_back('\n');
  BASE_TRY_VOID(base::write_all(journal.fd(), *record));
  append.written = true;
  return append;
}

}  // namespace quillmere
