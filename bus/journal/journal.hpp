#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs/file_lock.hpp"
#include "base/fs/os_error.hpp"

namespace quillmere {

// A journal is a file of line-feed-terminated records that several threads and processes append
// to, one record at a time, each under an exclusive lock on the whole file. The count of records
// is read from the file on every append, so writers agree on the numbering as long as all of
// them follow open, heal, write, close.

// Where the healing warning goes; by default a line on standard error.
using JournalWarning = std::function<void(std::string_view line)>;

// Opens the journal for reading and writing (created 0666 less the umask when missing, never
// truncated) and takes its exclusive lock, waiting as long as another holder keeps it.
base::FsResult<base::FileLock> open_locked_journal(const std::filesystem::path& path);

// Reads the locked journal whole and returns the number of complete records (its line feeds).
// Bytes after the last line feed are a torn record: they are cut off and the warning
// "quillmere: healed a torn record of {} bytes at byte {} of {}" goes out. The file is left
// positioned at its end.
base::FsResult<std::uint64_t> heal_torn_record(const base::FileLock& journal,
                                               const std::filesystem::path& path,
                                               const JournalWarning& warn = {});

// Makes the record for a sequence number; nothing means the writer decided not to write one.
using JournalRecordMaker = std::function<std::optional<std::string>(std::uint64_t seq)>;

struct JournalAppend {
  std::uint64_t seq = 0;  // the count of complete records plus one
  bool written = false;
};

// One append: open and lock, heal and count, write the record made for count + 1 and a line feed
// at the end, close. A record holding a line feed is refused (it would count as two and shift
// every later number), and so is a write that accepts no bytes ("failed to write whole buffer").
base::FsResult<JournalAppend> append_journal_record(const std::filesystem::path& path,
                                                    const JournalRecordMaker& make_record,
                                                    const JournalWarning& warn = {});

}  // namespace quillmere
