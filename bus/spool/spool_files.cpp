// The spool's file operations. They run on any thread (the receiver's, the host's answering
// threads, the one that closes), and answers for different ids touch different files, so none of
// them holds state or a lock; the atomic rename of a claim is what keeps two takers apart.
#include "bus/spool/spool_files.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/crypto/sha256.hpp"
#include "base/error/try.hpp"
#include "base/fs/atomic_write.hpp"
#include "base/fs/tree_at.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/json/json.hpp"
#include "base/text/utf8.hpp"

namespace quillmere {

namespace {

// Staged files are private: the directory already keeps other users out.
constexpr mode_t kSpoolFileMode = 0600;

// Enough of a name's digest that two names of one spool never share a staging file.
constexpr std::size_t kStagingDigestChars = 32;

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The longest file name the directory's file system holds.
std::size_t name_max(const std::filesystem::path& dir) {
  const long limit = ::pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
}

// Removes a claimed entry. A directory offered in place of a file goes with everything in it,
// walked without following a link, so nothing outside the spool is reached.
SpoolResult<void> remove_taken(const std::filesystem::path& taken, const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return remove_file_if_present(taken);
  const int raw = ::open(taken.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(spool_io_error("remove", taken, base::FsError::from_errno(errno)));
  }
  base::UniqueFd dir(raw);
  if (auto emptied = base::remove_contents_at(dir.get()); !emptied) {
    return std::unexpected(spool_io_error("remove", taken, emptied.error()));
  }
  dir.reset();
  if (::rmdir(taken.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(spool_io_error("remove", taken, base::FsError::from_errno(errno)));
  }
  return {};
}

// The staging file of a file the receiver writes: `<name>.staging` beside it, or, when the file
// system cannot hold a name that long (the answer to an offer whose id is long), a short name
// made from the name's digest and ".staging". Either way one name per final file, so a staging
// file a crash left behind is replaced by the next write of that file.
// Without a digest (no usable libcrypto) the long name's answer is not written: the error says
// why, and the receiver goes on.
SpoolResult<std::filesystem::path> staging_path(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  if (name.size() + kStagingSuffix.size() <= name_max(path.parent_path())) {
    return path.parent_path() / (name + std::string(kStagingSuffix));
  }
  auto digest = base::try_sha256_hex(name);
  if (!digest) {
    return std::unexpected(spool_io_error("name a staging file for", path,
                                          base::FsError::own(std::move(digest.error()))));
  }
  return path.parent_path() /
         (digest->substr(0, kStagingDigestChars) + std::string(kStagingSuffix));
}

}  // namespace

std::filesystem::path spool_file(const std::filesystem::path& dir, std::string_view id,
                                 std::string_view suffix) {
  std::string name(id);
  name += suffix;
  return dir / name;
}

SpoolResult<void> write_spool_document(const std::filesystem::path& path,
                                       const base::Json& document) {
  base::AtomicWriteOptions options;
  options.mode = kSpoolFileMode;
  const auto staging = staging_path(path);
  if (!staging) return std::unexpected(staging.error());
  options.temp_name = staging->filename().native();
  auto written = base::write_file_atomic_staged(path, base::to_compact_json(document), options);
  if (written) return {};
  if (written.error().at_rename)
    return std::unexpected(spool_io_error("rename onto", path, written.error().error));
  return std::unexpected(spool_io_error("write", *staging, written.error().error));
}

bool claim_offer(const std::filesystem::path& dir, std::string_view id) {
  if (id.size() + kAnswerSuffix.size() > name_max(dir)) return false;
  const auto offer = spool_file(dir, id, kOfferSuffix);
  const auto taken = spool_file(dir, id, kTakenSuffix);
  return ::rename(offer.c_str(), taken.c_str()) == 0;
}

std::vector<std::string> list_pending_offers(const std::filesystem::path& dir) {
  std::vector<std::string> ids;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return ids;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    if (!ends_with(name, kOfferSuffix) || !base::is_valid_utf8(name)) continue;
    ids.push_back(name.substr(0, name.size() - kOfferSuffix.size()));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

SpoolResult<void> answer_offer(const std::filesystem::path& dir, std::string_view id,
                               const Answer& answer) {
  const auto taken = spool_file(dir, id, kTakenSuffix);
  struct stat st {};
  if (::lstat(taken.c_str(), &st) != 0) return {};

  base::Json document = base::Json::object();
  document["schema_version"] = kSpoolSchemaVersion;
  document["answer"] = answer_to_json(answer);
  // An answer that could not be written leaves the offer taken: see the contract.
  BASE_TRY_VOID(write_spool_document(spool_file(dir, id, kAnswerSuffix), document));
  return remove_taken(taken, st);
}

std::vector<SpoolError> close_spool(const std::filesystem::path& dir, std::string_view reason,
                                    const base::Json& detail) {
  std::vector<SpoolError> failures;
  base::Json closed = base::Json::object();
  closed["schema_version"] = kSpoolSchemaVersion;
  closed["reason"] = reason;
  if (!detail.is_null()) closed["detail"] = detail;
  if (auto written = write_spool_document(dir / kClosedFile, closed); !written) {
    failures.push_back(std::move(written.error()));
  }
  for (const auto& id : list_pending_offers(dir)) {
    if (!claim_offer(dir, id)) continue;
    if (auto answered = answer_offer(dir, id, Answer::closed(std::string(reason))); !answered) {
      failures.push_back(std::move(answered.error()));
    }
  }
  return failures;
}

SpoolResult<void> remove_file_if_present(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(spool_io_error("remove", path, base::FsError::from_errno(errno)));
}

}  // namespace quillmere
