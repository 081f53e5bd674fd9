// Named sessions on disk: one private JSON file per project and name, replaced whole, in a
// folder named so that no other project shares it.
#include "driver/io/history/session_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <compare>
#include <cstdio>
#include <utility>
#include <vector>

#include "base/crypto/sha256.hpp"
#include "base/error/try.hpp"
#include "base/fs/atomic_write.hpp"
#include "base/fs/fd_io.hpp"
#include "base/fs/file_read.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/time/rfc3339.hpp"
#include "driver/domain/adapters/usage/payload_text.hpp"
#include "driver/domain/names/session_name.hpp"
#include "driver/domain/time/utc_instant.hpp"
#include "driver/io/history/history_files.hpp"

namespace bridlewick {
namespace {

// 32 hexadecimal digits of the SHA-256 of the bytes: 128 bits, beyond any chance collision.
std::expected<std::string, std::string> digest_digits(std::string_view bytes) {
  auto hex = base::try_sha256_hex(bytes);
  if (hex) hex->resize(32);
  return hex;
}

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

// A record version's major and minor numbers as their digits, leading zeros dropped: compared
// as numbers of any size, so no version is too large to be told newer. None when the text is not
// "<digits>.<digits>".
struct RecordVersion {
  std::string_view major;
  std::string_view minor;
};

std::optional<std::string_view> number_digits(std::string_view text) {
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const std::size_t first = text.find_first_not_of('0');
  return first == std::string_view::npos ? std::string_view("0") : text.substr(first);
}

std::optional<RecordVersion> record_version(std::string_view text) {
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto major = number_digits(text.substr(0, dot));
  auto minor = number_digits(text.substr(dot + 1));
  if (!major || !minor) return std::nullopt;
  return RecordVersion{*major, *minor};
}

// Two numbers' digits (no leading zeros) compared: the longer is larger, else the text decides.
std::strong_ordering compare_numbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

bool is_newer(const RecordVersion& found, const RecordVersion& known) {
  const auto major = compare_numbers(found.major, known.major);
  return major != 0 ? major > 0 : compare_numbers(found.minor, known.minor) > 0;
}

// Why the file cannot be taken as a session record at all, or none when it can (whether or not
// it is this session's).
std::optional<std::string> unusable_record_why(const std::filesystem::path& path) {
  auto text = base::read_file_utf8(path);
  if (!text) return fmt::format("cannot be read: {}", text.error().text);
  // The version is looked at first: a newer driver's record may hold what this one cannot parse.
  // It is read in both forms the reader takes (an object's `schema_version`, an array's first
  // value), so that no form of a newer record counts as none and is written over.
  if (auto value = base::parse_json(*text); value && (value->is_object() || value->is_array())) {
    static const base::Json kNoVersion;
    const base::Json& version = value->is_object()  ? (*value)["schema_version"]
                                : value->empty()    ? kNoVersion
                                                    : (*value)[0];
    if (version.is_string()) {
      const std::string& text = version.get_ref<const std::string&>();
      const auto known = record_version(kSessionRecordVersion);
      const auto found = record_version(text);
      if (found && known && is_newer(*found, *known)) {
        return fmt::format(
            "was written by a newer bridlewick (record version {}; this one reads {})", text,
            kSessionRecordVersion);
      }
      // No bridlewick writes a version of another form: what the record holds cannot be told.
      if (!found) {
        return fmt::format(
            "holds a record version (`{}`) this bridlewick does not know (it reads {})",
            shorten_message(text), kSessionRecordVersion);
      }
    }
  }
  if (!parse_session_record(*text)) {
    return std::string("holds no session record this bridlewick can read (truncated or garbled)");
  }
  return std::nullopt;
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

std::expected<std::string, std::string> session_project_folder(
    const std::filesystem::path& canonical_project) {
  constexpr std::size_t kReadableTail = 64;
  std::string slug = project_slug(base::path_text(canonical_project));
  if (slug.size() > kReadableTail) slug.erase(0, slug.size() - kReadableTail);
  return slug + "@" + BASE_TRY(digest_digits(canonical_project.native()));
}

namespace {

std::expected<std::string, std::string> stem_of_slug(const std::string& slug) {
  constexpr std::size_t kKeptPrefix = 160;
  if (slug.size() <= kSessionFileStemMax) return slug;
  return slug.substr(0, kKeptPrefix) + "@" + BASE_TRY(digest_digits(slug));
}

}  // namespace

std::expected<std::string, std::string> session_file_stem(std::string_view session_name) {
  return stem_of_slug(BASE_TRY(slugify(session_name)));
}

std::expected<std::filesystem::path, std::string> session_record_path(
    const std::filesystem::path& store, const std::filesystem::path& canonical_project,
    std::string_view session_name) {
  return BASE_TRY(session_files(store, canonical_project, session_name)).record;
}

std::expected<SessionFiles, std::string> session_files(
    const std::filesystem::path& store, const std::filesystem::path& canonical_project,
    std::string_view session_name) {
  SessionFiles files;
  files.slug = BASE_TRY(slugify(session_name));
  files.record = store / BASE_TRY(session_project_folder(canonical_project)) /
                 (BASE_TRY(stem_of_slug(files.slug)) + ".json");
  return files;
}

std::filesystem::path session_lock_path(const std::filesystem::path& record_file) {
  std::filesystem::path lock = record_file;
  lock.replace_extension(".lock");
  return lock;
}

std::optional<std::filesystem::path> legacy_session_record_path(const std::filesystem::path& store,
                                                                std::string_view project_text,
                                                                std::string_view session_slug) {
  const std::string slug = project_slug(project_text);
  if (slug == "." || slug == "..") return std::nullopt;
  return store / slug / (std::string(session_slug) + ".json");
}

std::optional<SessionRecord> read_session_record(const std::filesystem::path& path) {
  auto text = base::read_file_utf8(path);
  if (!text) return std::nullopt;
  return parse_session_record(*text);
}

std::optional<SessionRecord> read_resumable_session_record(const std::filesystem::path& path,
                                                           std::string_view project_text,
                                                           std::string_view session_slug) {
  auto record = read_session_record(path);
  if (!record || record->schema_version != kSessionRecordVersion ||
      record->project != project_text || record->name != session_slug) {
    return std::nullopt;
  }
  return record;
}

namespace {

// The older layout's files of a session slug: under the slug of the canonical path and of the
// working directory as given, each once.
std::vector<std::filesystem::path> legacy_record_files(
    const std::filesystem::path& store, const std::filesystem::path& canonical_project,
    const std::filesystem::path& given_cwd, std::string_view slug) {
  std::vector<std::filesystem::path> files;
  for (const std::string& text : {base::path_text(canonical_project), base::path_text(given_cwd)}) {
    auto file = legacy_session_record_path(store, text, slug);
    if (file && std::find(files.begin(), files.end(), *file) == files.end()) {
      files.push_back(std::move(*file));
    }
  }
  return files;
}

// A record of the older layout under `slug`, named `slug`, whose `project` is an absolute path
// that resolves to this project: the older layout kept the path as the run was given it.
std::optional<SessionRecord> legacy_record_of(const std::filesystem::path& file,
                                              const std::filesystem::path& canonical_project,
                                              std::string_view slug) {
  auto record = read_session_record(file);
  if (!record || record->schema_version != kSessionRecordVersion || record->name != slug) {
    return std::nullopt;
  }
  const std::filesystem::path recorded(record->project);
  if (!recorded.is_absolute()) return std::nullopt;
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::canonical(recorded, ec);
  if (ec || resolved != canonical_project) return std::nullopt;
  return record;
}

}  // namespace

std::expected<std::optional<FoundSessionRecord>, UnusableSessionRecord> find_session_record(
    const std::filesystem::path& store, const std::filesystem::path& canonical_project,
    const std::filesystem::path& given_cwd, const SessionFiles& own) {
  const std::string project_text = base::path_text(canonical_project);
  const std::filesystem::path& current = own.record;
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(current, ec))) {
    if (auto why = unusable_record_why(current)) {
      return std::unexpected(UnusableSessionRecord{current, std::move(*why)});
    }
    auto record = read_resumable_session_record(current, project_text, own.slug);
    if (!record) return std::optional<FoundSessionRecord>();
    return std::optional<FoundSessionRecord>(FoundSessionRecord{std::move(*record), current});
  }
  // The older layout named the project's folder after the path as the run was given it, and kept
  // that text as `project`: only an absolute one that resolves here is known to be this project.
  for (const std::filesystem::path& file :
       legacy_record_files(store, canonical_project, given_cwd, own.slug)) {
    if (auto record = legacy_record_of(file, canonical_project, own.slug)) {
      return std::optional<FoundSessionRecord>(FoundSessionRecord{std::move(*record), file});
    }
  }
  return std::optional<FoundSessionRecord>();
}

std::expected<std::optional<EarlierSlugRecord>, std::string> find_earlier_slug_record(
    const std::filesystem::path& store, const std::filesystem::path& canonical_project,
    const std::filesystem::path& given_cwd, std::string_view session_name) {
  std::string slug = ascii_slug(session_name);
  // A name's slug is its ASCII slug unless the name goes beyond ASCII, where it is longer.
  if (slug.size() == slug_size(session_name)) return std::nullopt;
  // The store's layout: the slug is an ASCII name's own file there, read as that name's.
  const std::filesystem::path current =
      BASE_TRY(session_record_path(store, canonical_project, slug));
  if (auto record =
          read_resumable_session_record(current, base::path_text(canonical_project), slug)) {
    return EarlierSlugRecord{std::move(*record), current, std::move(slug)};
  }
  for (const std::filesystem::path& file :
       legacy_record_files(store, canonical_project, given_cwd, slug)) {
    if (auto record = legacy_record_of(file, canonical_project, slug)) {
      return EarlierSlugRecord{std::move(*record), file, std::move(slug)};
    }
  }
  return std::optional<EarlierSlugRecord>();
}

std::expected<std::filesystem::path, std::string> earlier_slug_lock_path(
    const std::filesystem::path& store, const std::filesystem::path& canonical_project,
    std::string_view slug) {
  return session_lock_path(BASE_TRY(session_record_path(store, canonical_project, slug)));
}

base::FsResult<void> create_session_dirs(const std::filesystem::path& file_in_store) {
  if (!file_in_store.has_parent_path()) return {};
  const std::filesystem::path project_dir = file_in_store.parent_path();
  if (project_dir.has_parent_path()) {
    if (auto made = create_private_dirs(project_dir.parent_path()); !made) return made;
  }
  return create_private_dirs(project_dir);
}

base::FsResult<void> write_session_record(const std::filesystem::path& path,
                                          const std::filesystem::path& project_dir,
                                          const std::string& identity,
                                          const std::string& session_name, const std::string& token,
                                          const std::optional<SessionRecord>& stored,
                                          const std::optional<Usage>& usage_totals,
                                          SessionOrigin opened_on) {
  // The record is named by the slug, whose digest may fail: then nothing is written.
  auto slug = slugify(session_name);
  if (!slug) return std::unexpected(base::FsError::own(std::move(slug.error())));
  return write_session_record(SessionFiles{std::move(*slug), path}, project_dir, identity,
                              session_name, token, stored, usage_totals, opened_on);
}

base::FsResult<void> write_session_record(const SessionFiles& files,
                                          const std::filesystem::path& project_dir,
                                          const std::string& identity,
                                          const std::string& session_name, const std::string& token,
                                          const std::optional<SessionRecord>& stored,
                                          const std::optional<Usage>& usage_totals,
                                          SessionOrigin opened_on) {
  const std::filesystem::path& path = files.record;
  const std::string stamp = base::format_rfc3339_secs(wall_clock_seconds());
  SessionRecord record{std::string(kSessionRecordVersion),
                       files.slug,
                       base::path_text(project_dir),
                       identity,
                       token,
                       stored ? stored->created : stamp,
                       stamp,
                       usage_totals,
                       session_name,
                       stored ? stored->origin : opened_on};
  if (auto made = create_session_dirs(path); !made) return made;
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
