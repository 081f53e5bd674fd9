// The sweep's examination of the scratch families: which directories are candidates, the proof
// that each one's owner is gone, and their removal. Everything about a candidate is done through
// a descriptor of the directory itself, because the temporary directory is shared with other
// users who could swap a link in under a name between two path lookups.
#include "app/maintenance/sweep_scratch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "app/scratch/scratch_owner.hpp"
#include "app/scratch/scratch_process.hpp"
#include "base/fs/os_error.hpp"
#include "base/fs/tree_at.hpp"
#include "base/fs/unique_fd.hpp"

namespace tessaloom {
namespace {

constexpr std::string_view kScratchPrefix = "tessaloom-";
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

using Nanos = __int128;

// A candidate as the listing found it: its name and the identity of the directory under it.
struct Candidate {
  std::string name;
  dev_t device = 0;
  ino_t inode = 0;
};

struct Listing {
  std::vector<Candidate> candidates;
  std::uint64_t foreign = 0;
};

std::string listing_cut_short(int err) {
  return fmt::format("it could not be read to its end: {}", base::os_error_text(err));
}

// Lists one family: the real directories of this user that belong to it, sorted by name (the
// byte order of the names is the path order within one directory). A listing that fails part-way
// gives its reason and no candidates.
std::variant<Listing, NotExamined> list_family(int family_fd, bool name_filter) {
  const int dup = ::fcntl(family_fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return NotExamined{base::os_error_text(errno)};
  base::UniqueDir stream(::fdopendir(dup));
  if (!stream) {
    const int err = errno;
    ::close(dup);
    return NotExamined{base::os_error_text(err)};
  }
  Listing listing;
  const uid_t own_user = ::geteuid();
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0) return NotExamined{listing_cut_short(errno)};
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
    struct stat st {};
    if (::fstatat(family_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since it was listed
      return NotExamined{listing_cut_short(errno)};
    }
    if (!S_ISDIR(st.st_mode)) continue;  // a symbolic link is never a candidate
    if (name_filter && !base::path_text(std::string(name)).starts_with(kScratchPrefix)) continue;
    // Another user's directory is none of this program's business to judge or to name.
    if (st.st_uid != own_user) {
      ++listing.foreign;
      continue;
    }
    listing.candidates.push_back({std::string(name), st.st_dev, st.st_ino});
  }
  std::sort(listing.candidates.begin(), listing.candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.name < b.name; });
  return listing;
}

Nanos to_nanos(const timespec& ts) {
  return static_cast<Nanos>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
}

Nanos to_nanos(std::chrono::system_clock::time_point instant) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(instant.time_since_epoch()).count();
}

Nanos to_nanos(Duration duration) {
  return static_cast<Nanos>(duration.seconds) * kNanosPerSecond + duration.nanoseconds;
}

std::uint64_t whole_seconds(Nanos nanos) {
  return static_cast<std::uint64_t>(nanos / kNanosPerSecond);
}

// The reason a directory that is old enough and dead stays, when it could not be removed.
Retained not_removed(std::string_view dir_text, std::string_view cause) {
  return Retained{fmt::format("{} could not be removed: {}", dir_text, cause)};
}

// Removes a candidate proven dead: its owner lock is taken again and held throughout, and the
// name must still lead to the directory that was examined, so a directory swapped in meanwhile
// (or claimed again) is left alone.
DirectoryOutcome remove_candidate(int family_fd, const Candidate& candidate, int dir_fd,
                                  std::string_view dir_text) {
  auto held = check_scratch_owner_held_at(dir_fd, dir_text);
  if (!held.check.owner_gone()) return Retained{std::move(*held.check.retained)};
  struct stat now_there {};
  if (::fstatat(family_fd, candidate.name.c_str(), &now_there, AT_SYMLINK_NOFOLLOW) != 0) {
    return not_removed(dir_text, base::os_error_text(errno));
  }
  if (now_there.st_dev != candidate.device || now_there.st_ino != candidate.inode) {
    return not_removed(dir_text, "another directory took its place during the sweep");
  }
  if (auto emptied = base::remove_contents_at(dir_fd); !emptied) {
    return not_removed(dir_text, emptied.error().text);
  }
  if (::unlinkat(family_fd, candidate.name.c_str(), AT_REMOVEDIR) != 0) {
    return not_removed(dir_text, base::os_error_text(errno));
  }
  return Reclaimed{};
}

// Examines one candidate in the order of the checks; the first that keeps it decides. Gives
// nothing when the name no longer leads to the directory that was listed (it is then not a
// candidate any more, and may be a link that must not be named).
// The marks of the processes, read at the first candidate that needs them and kept for the rest
// of the sweep: one look over the machine's processes per sweep, however many runs it examines.
class LazyMarks {
 public:
  const ScratchMarks& get() {
    if (!marks_) marks_ = ScratchMarks::read();
    return *marks_;
  }

 private:
  std::optional<ScratchMarks> marks_;
};

std::optional<DirectoryFinding> examine(int family_fd, const std::filesystem::path& family_dir,
                                        const Candidate& candidate, bool remove, Duration min_age,
                                        Nanos now, LazyMarks& marks) {
  DirectoryFinding finding{family_dir / candidate.name, Reclaimed{}, 0};
  const std::string dir_text = base::path_text(finding.path);

  const int raw =
      ::openat(family_fd, candidate.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return std::nullopt;
    finding.outcome = Retained{fmt::format("{} has no readable {}", dir_text, kOwnerLockName)};
    return finding;
  }
  base::UniqueFd dir(raw);
  struct stat st {};
  const bool stat_ok = ::fstat(dir.get(), &st) == 0;
  const int stat_error = errno;
  if (stat_ok && (st.st_dev != candidate.device || st.st_ino != candidate.inode)) {
    return std::nullopt;
  }

  finding.bytes = base::tree_size_at(dir.get());

  if (auto owner = check_scratch_owner_at(dir.get(), dir_text); !owner.owner_gone()) {
    finding.outcome = Retained{std::move(*owner.retained)};
    return finding;
  }

  if (!min_age.is_zero()) {
    if (!stat_ok) {
      finding.outcome =
          Retained{fmt::format("{}: its age could not be read ({}), so it is retained", dir_text,
                               base::os_error_text(stat_error))};
      return finding;
    }
    const Nanos age = std::max<Nanos>(0, now - to_nanos(st.st_mtim));
    if (age < to_nanos(min_age)) {
      finding.outcome = Retained{fmt::format(
          "{} was written {}s ago, inside this sweep's {}s floor; pass `--min-age-hours 0` to "
          "sweep whatever is provably dead",
          dir_text, whole_seconds(age), min_age.seconds)};
      return finding;
    }
  }

  if (const auto live = marks.get().under(dir_text); !live.empty()) {
    finding.outcome = Retained{
        fmt::format("{} is still named by {} live process(es) started under it; end them with "
                    "`tessaloom cancel RUN --kill` first",
                    dir_text, live.size())};
    return finding;
  }

  finding.outcome =
      remove ? remove_candidate(family_fd, candidate, dir.get(), dir_text) : WouldReclaim{};
  return finding;
}

FamilyExamination examine_family(const FamilyEntry& entry, bool remove, Duration min_age, Nanos now,
                                 LazyMarks& marks) {
  FamilyExamination examination{entry.family, entry.directory, std::vector<DirectoryFinding>{}};
  if (auto clean = base::check_path_has_no_nul(entry.directory); !clean) {
    examination.result = NotExamined{clean.error().text};
    return examination;
  }
  const int raw = ::open(entry.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) {
    // A family that was never written is simply empty.
    if (errno != ENOENT) examination.result = NotExamined{base::os_error_text(errno)};
    return examination;
  }
  base::UniqueFd family_fd(raw);
  auto listed = list_family(family_fd.get(), entry.name_filter);
  if (auto* refused = std::get_if<NotExamined>(&listed)) {
    examination.result = std::move(*refused);
    return examination;
  }
  auto& listing = std::get<Listing>(listed);
  examination.foreign_directories = listing.foreign;
  auto& findings = std::get<std::vector<DirectoryFinding>>(examination.result);
  for (const Candidate& candidate : listing.candidates) {
    if (auto finding =
            examine(family_fd.get(), entry.directory, candidate, remove, min_age, now, marks)) {
      findings.push_back(std::move(*finding));
    }
  }
  return examination;
}

}  // namespace

std::string_view scratch_family_name(ScratchFamily family) {
  switch (family) {
    case ScratchFamily::Runs:
      return "runs";
    case ScratchFamily::Temp:
      return "temp";
  }
  return "runs";
}

SweepFindings sweep_scratch(std::span<const FamilyEntry> families, bool remove, Duration min_age,
                            std::chrono::system_clock::time_point now) {
  SweepFindings findings;
  findings.remove = remove;
  findings.min_age = min_age;
  const Nanos now_nanos = to_nanos(now);
  LazyMarks marks;
  for (const FamilyEntry& entry : families) {
    findings.families.push_back(examine_family(entry, remove, min_age, now_nanos, marks));
  }
  return findings;
}

}  // namespace tessaloom
