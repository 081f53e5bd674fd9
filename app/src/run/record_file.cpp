#include "app/run/record_file.hpp"

#include <fmt/format.h>

#include "base/fs/atomic_write.hpp"
#include "base/fs/file_read.hpp"
#include "app/run/record_reading.hpp"

namespace tessaloom {
namespace {

// A record is a few kilobytes; anything far larger is not one of ours and is not read whole.
constexpr std::size_t kMaxRecordBytes = 16 * 1024 * 1024;

}  // namespace

std::filesystem::path record_path(const std::filesystem::path& run_dir) {
  return run_dir / kRecordFileName;
}

AppResult<void> write_run_record(const std::filesystem::path& run_dir, const Record& record) {
  const std::string bytes = render_run_record(record);
  const auto path = record_path(run_dir);
  // Replaced whole through a temporary file beside it: a crash or a full disk leaves the
  // previous record, never a truncated one that would make the run vanish from `history`.
  base::AtomicWriteOptions options;
  options.mode = 0666;
  if (auto written = base::write_file_atomic(path, bytes, options); !written) {
    return std::unexpected(AppError::config(
        fmt::format("cannot write {}: {}", base::path_text(path), written.error().text)));
  }
  return {};
}

std::expected<Record, std::string> read_run_record(const std::filesystem::path& run_dir) {
  auto bytes = base::read_file_limited(record_path(run_dir), kMaxRecordBytes);
  if (!bytes) return std::unexpected(std::move(bytes.error().text));
  return parse_run_record(*bytes);
}

}  // namespace tessaloom
