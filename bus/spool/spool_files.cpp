// The spool's file operations. They run on any thread (the receiver's, the host's answering
// threads, the one that closes), and answers for different ids touch different files, so none of
// them holds state or a lock; the atomic rename of a claim is what keeps two takers apart.
#include "bus/spool/spool_files.hpp"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/fs/atomic_write.hpp"
#include "base/text/utf8.hpp"
#include "base/json/json.hpp"

namespace quillmere {

namespace {

// Staged files are private: the directory already keeps other users out.
constexpr mode_t kSpoolFileMode = 0600;

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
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
  options.temp_suffix = std::string(kStagingSuffix);
  auto written = base::write_file_atomic_staged(path, base::to_compact_json(document), options);
  if (written) return {};
  if (written.error().at_rename)
    return std::unexpected(spool_io_error("rename onto", path, written.error().error));
  return std::unexpected(
      spool_io_error("write", base::atomic_temp_path(path, options), written.error().error));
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
  auto written = write_spool_document(spool_file(dir, id, kAnswerSuffix), document);
  auto removed = remove_file_if_present(taken);
  if (!written) return written;
  return removed;
}

std::vector<SpoolError> close_spool(const std::filesystem::path& dir, std::string_view reason) {
  std::vector<SpoolError> failures;
  base::Json closed = base::Json::object();
  closed["schema_version"] = kSpoolSchemaVersion;
  closed["reason"] = reason;
  if (auto written = write_spool_document(dir / kClosedFile, closed); !written) {
    failures.push_back(std::move(written.error()));
  }
  for (const auto& id : list_pending_offers(dir)) {
    const auto offer = spool_file(dir, id, kOfferSuffix);
    const auto taken = spool_file(dir, id, kTakenSuffix);
    if (::rename(offer.c_str(), taken.c_str()) != 0) continue;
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
