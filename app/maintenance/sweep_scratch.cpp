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

// Removes a candidate proven dead: its owner lock is taken again (or, for a claim that died
// half-way, the directory is claimed) and held throughout, the directory must still be as its
// owner was judged, and the name must still lead to the directory that was examined, so a
// directory swapped in meanwhile (or claimed again) is left alone.
DirectoryOutcome remove_candidate(int family_fd, const Candidate& candidate, int dir_fd,
                                  std::string_view dir_text, const OwnerCheck& judged) {
  auto held = check_scratch_owner_held_at(dir_fd, dir_text, &judged);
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

// Opens a candidate through the family's descriptor; nothing when the name no longer leads to
// the directory that was listed (it is then not a candidate any more, and may be a link that must
// not be named). `open_error` is set when it could not be opened for another reason.
std::optional<base::UniqueFd> open_candidate(int family_fd, const Candidate& candidate,
                                             struct stat& st, bool& stat_ok, int& stat_error,
                                             bool& open_error) {
  open_error = false;
  const int raw =
      ::openat(family_fd, candidate.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return std::nullopt;
    open_error = true;
    return base::UniqueFd();
  }
  base::UniqueFd dir(raw);
  stat_ok = ::fstat(dir.get(), &st) == 0;
  stat_error = errno;
  if (stat_ok && (st.st_dev != candidate.device || st.st_ino != candidate.inode)) {
    return std::nullopt;
  }
  return dir;
}

// A candidate once its owner was judged: its finding (retained already, or still open) and, for
// one still open, the owner check it passed.
struct Judged {
  const Candidate* candidate = nullptr;
  DirectoryFinding finding;
  std::optional<OwnerCheck> owner_gone;  // set: every check but the processes' passed
};

// The first pass over a candidate: its size, its owner and its age, in the order of the checks;
// the first that keeps it decides. Nothing when the name no longer leads to the listed directory.
std::optional<Judged> judge_candidate(int family_fd, const std::filesystem::path& family_dir,
                                      const Candidate& candidate, Duration min_age, Nanos now) {
  Judged judged{&candidate, DirectoryFinding{family_dir / candidate.name, Reclaimed{}, 0}, {}};
  const std::string dir_text = base::path_text(judged.finding.path);
  struct stat st {};
  bool stat_ok = false;
  int stat_error = 0;
  bool open_error = false;
  auto dir = open_candidate(family_fd, candidate, st, stat_ok, stat_error, open_error);
  if (!dir) return std::nullopt;
  if (open_error) {
    judged.finding.outcome =
        Retained{fmt::format("{} has no readable {}", dir_text, kOwnerLockName)};
    return judged;
  }

  judged.finding.bytes = base::tree_size_at(dir->get());

  auto owner = check_scratch_owner_at(dir->get(), dir_text);
  if (!owner.owner_gone()) {
    judged.finding.outcome = Retained{std::move(*owner.retained)};
    return judged;
  }

  if (!min_age.is_zero()) {
    if (!stat_ok) {
      judged.finding.outcome =
          Retained{fmt::format("{}: its age could not be read ({}), so it is retained", dir_text,
                               base::os_error_text(stat_error))};
      return judged;
    }
    const Nanos age = std::max<Nanos>(0, now - to_nanos(st.st_mtim));
    if (age < to_nanos(min_age)) {
      judged.finding.outcome = Retained{fmt::format(
          "{} was written {}s ago, inside this sweep's {}s floor; pass `--min-age-hours 0` to "
          "sweep whatever is provably dead",
          dir_text, whole_seconds(age), min_age.seconds)};
      return judged;
    }
  }
  judged.owner_gone = std::move(owner);
  return judged;
}

// The second pass over a candidate whose owner is gone: the processes marked with it, from the
// one look taken after every owner was judged, then its removal.
void finish_candidate(int family_fd, Judged& judged, bool remove, const ScratchMarks& marks) {
  const std::string dir_text = base::path_text(judged.finding.path);
  const base::OwnedProcesses owned = marks.owned_under(dir_text);
  if (const auto live = owned.all(); !live.empty()) {
    judged.finding.outcome = Retained{
        fmt::format("{} is still named by {} live process(es) started under it; end them with "
                    "`tessaloom cancel RUN --kill` first",
                    dir_text, live.size())};
    return;
  }
  // Kept while it may still be theirs: a process that runs under a directory's name is never
  // left without it.
  if (!owned.undecided.empty()) {
    judged.finding.outcome = Retained{fmt::format(
        "{} may still be named by {} live process(es) in a process group of the number a member's "
        "tool had, which nothing tells from a later group of the same number: {}",
        dir_text, owned.undecided.size(),
        base::named_processes_text(base::name_processes(owned.undecided)))};
    return;
  }
  if (!remove) {
    judged.finding.outcome = WouldReclaim{};
    return;
  }
  struct stat st {};
  bool stat_ok = false;
  int stat_error = 0;
  bool open_error = false;
  auto dir = open_candidate(family_fd, *judged.candidate, st, stat_ok, stat_error, open_error);
  if (!dir || open_error) {
    judged.finding.outcome =
        not_removed(dir_text, "another directory took its place during the sweep");
    return;
  }
  judged.finding.outcome =
      remove_candidate(family_fd, *judged.candidate, dir->get(), dir_text, *judged.owner_gone);
}

// One family as it is being swept: its descriptor, its listing and its candidates once judged.
struct FamilySweep {
  FamilyExamination examination;
  base::UniqueFd family_fd;
  std::vector<Candidate> candidates;
  std::vector<Judged> judged;
};

FamilySweep list_family_entry(const FamilyEntry& entry) {
  FamilySweep sweep{
      FamilyExamination{entry.family, entry.directory, std::vector<DirectoryFinding>{}},
      {},
      {},
      {}};
  if (auto clean = base::check_path_has_no_nul(entry.directory); !clean) {
    sweep.examination.result = NotExamined{clean.error().text};
    return sweep;
  }
  const int raw = ::open(entry.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) {
    // A family that was never written is simply empty.
    if (errno != ENOENT) sweep.examination.result = NotExamined{base::os_error_text(errno)};
    return sweep;
  }
  sweep.family_fd.reset(raw);
  auto listed = list_family(sweep.family_fd.get(), entry.name_filter);
  if (auto* refused = std::get_if<NotExamined>(&listed)) {
    sweep.examination.result = std::move(*refused);
    return sweep;
  }
  auto& listing = std::get<Listing>(listed);
  sweep.examination.foreign_directories = listing.foreign;
  sweep.candidates = std::move(listing.candidates);
  return sweep;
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
  // Every candidate's owner is judged before the processes are looked at, so that an owner found
  // gone had ended before the look: whatever it started is in it. (An owner that died after
  // the look would have been judged alive, and its directory kept.)
  std::vector<FamilySweep> sweeps;
  bool any_gone = false;
  for (const FamilyEntry& entry : families) {
    FamilySweep sweep = list_family_entry(entry);
    for (const Candidate& candidate : sweep.candidates) {
      if (auto judged = judge_candidate(sweep.family_fd.get(), entry.directory, candidate, min_age,
                                        now_nanos)) {
        any_gone = any_gone || judged->owner_gone.has_value();
        sweep.judged.push_back(std::move(*judged));
      }
    }
    sweeps.push_back(std::move(sweep));
  }
  // One look over the machine's processes per sweep, however many runs it examines, and none
  // when no owner is gone.
  std::optional<ScratchMarks> marks;
  if (any_gone) marks = ScratchMarks::read();
  for (FamilySweep& sweep : sweeps) {
    if (auto* directories = std::get_if<std::vector<DirectoryFinding>>(&sweep.examination.result)) {
      for (Judged& judged : sweep.judged) {
        if (judged.owner_gone) finish_candidate(sweep.family_fd.get(), judged, remove, *marks);
        directories->push_back(std::move(judged.finding));
      }
    }
    findings.families.push_back(std::move(sweep.examination));
  }
  return findings;
}

}  // namespace tessaloom
