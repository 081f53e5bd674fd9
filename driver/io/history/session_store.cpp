// Named sessions on disk: one private JSON file per project and name, replaced whole.
#include "driver/io/history/session_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "base/fs/atomic_write.hpp"
#include "base/fs/fd_io.hpp"
#include "base/fs/file_read.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/time/rfc3339.hpp"
#include "driver/domain/names/session_name.hpp"
#include "driver/domain/time/utc_instant.hpp"
#include "driver/io/history/history_files.hpp"

namespace bridlewick {
namespace {

// A temporary name per writer: concurrent writers of one session never share a file.
std::filesystem::path unique_temp_path(const std::filesystem::path& path) {
  static std::atomic<unsigned long> counter{0};
  std::filesystem::path temp = path;
  temp += fmt::format(".{}.{}.tmp", ::getpid(), counter.fetch_add(1));
  return temp;
}

base::FsResult<void> write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  const int raw = base::retry_on_eintr([&] {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                  kPrivateFileMode);
  });
  if (raw < 0) return std::unexpected(base::FsError::from_errno(errno));
  base::UniqueFd fd(raw);
  if (::fchmod(fd.get(), kPrivateFileMode) != 0) {
    return std::unexpected(base::FsError::from_errno(errno));
  }
  return base::write_all(fd.get(), bytes);
}

}  // namespace

std::optional<std::filesystem::path> sessions_dir(
    const std::optional<std::filesystem::path>& override_dir, const EnvLookup& env) {
  if (override_dir && !override_dir->empty()) return *override_dir;
  if (auto state = env("XDG_STATE_HOME"); state && !state->empty()) {
    return std::filesystem::path(*state) / "bridlewick" / "sessions";
  }
  if (auto home = env("HOME"); home && !home->empty()) {
    return std::filesystem::path(*home) / ".local" / "state" / "bridlewick" / "sessions";
  }
  return std::nullopt;
}

std::expected<std::filesystem::path, std::string> session_record_path(
    const std::filesystem::path& store, const std::filesystem::path& project_dir,
    const std::string& session_name) {
  const std::string project_text = base::path_text(project_dir);
  const std::string slug = project_slug(project_text);
  if (slug == "." || slug == "..") {
    return std::unexpected(fmt::format(
        "project directory `{}` cannot name a directory in the session store", project_text));
  }
  return store / slug / (slugify(session_name) + ".json");
}

std::optional<SessionRecord> read_session_record(const std::filesystem::path& path) {
  auto text = base::read_file_utf8(path);
  if (!text) return std::nullopt;
  return parse_session_record(*text);
}

std::optional<SessionRecord> read_resumable_session_record(
    const std::filesystem::path& path, const std::filesystem::path& project_dir) {
  auto record = read_session_record(path);
  if (!record || record->schema_version != kSessionRecordVersion ||
      record->project != base::path_text(project_dir)) {
    return std::nullopt;
  }
  return record;
}

base::FsResult<void> write_session_record(const std::filesystem::path& path,
                                          const std::filesystem::path& project_dir,
                                          const std::string& identity,
                                          const std::string& session_name, const std::string& token,
                                          const std::optional<SessionRecord>& stored,
                                          const std::optional<Usage>& usage_totals) {
  const std::string stamp = base::format_rfc3339_secs(wall_clock_seconds());
  SessionRecord record{std::string(kSessionRecordVersion),
                       slugify(session_name),
                       base::path_text(project_dir),
                       identity,
                       token,
                       stored ? stored->created : stamp,
                       stamp,
                       usage_totals};
  // The store (a record lies in its project's directory in it) and that directory are private;
  // the store's own parents keep the umask's default.
  if (path.has_parent_path()) {
    const std::filesystem::path project_dir = path.parent_path();
    if (project_dir.has_parent_path()) {
      if (auto made = create_private_dirs(project_dir.parent_path()); !made) return made;
    }
    if (auto made = create_private_dirs(project_dir); !made) return made;
  }
  const std::filesystem::path temp = unique_temp_path(path);
  if (auto written = write_private_file(temp, serialize_session_record(record)); !written) {
    ::unlink(temp.c_str());
    return written;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(base::FsError::from_errno(err));
  }
  return {};
}

}  // namespace bridlewick
