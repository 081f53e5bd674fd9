// Proof that the owner of a run or scratch directory is gone: its owner.lock is free and the
// process it records no longer runs. A sweep removes directories on this proof alone, so every
// doubt about the file itself keeps the directory. The verbs that only show a run probe the lock
// without taking it from anyone.
#include "app/scratch/scratch_owner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/fs/fd_io.hpp"
#include "base/fs/file_read.hpp"
#include "base/fs/os_error.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/proc/process_info.hpp"
#include "base/proc/process_table.hpp"
#include "base/text/ascii.hpp"

namespace tessaloom {
namespace {

// An owner record is two short numbers; anything longer is not one.
constexpr std::size_t kMaxOwnerRecordBytes = 4096;

constexpr int kOpenLockFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

OwnerCheck retained(std::string reason) {
  return OwnerCheck{std::move(reason)};
}

std::string no_readable_owner(std::string_view dir_text) {
  return fmt::format("{} has no readable {}", dir_text, kOwnerLockName);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> tokens;
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  while (true) {
    const std::size_t start = text.find_first_not_of(kSpace);
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    const std::size_t end = text.find_first_of(kSpace);
    tokens.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end);
  }
  return tokens;
}

// What an owner.lock records: the owner's process id and that process's start time.
struct OwnerRecord {
  pid_t pid = 0;
  std::uint64_t start_time = 0;  // clock ticks after boot
};

// The owner record of a file's text: two numbers, with any white space around and between them.
std::optional<OwnerRecord> parse_owner_record(std::string_view text) {
  const auto tokens = split_white_space(text);
  if (tokens.size() != 2) return std::nullopt;
  const auto pid = base::parse_plus_decimal_u64(tokens[0]);
  const auto start_time = base::parse_plus_decimal_u64(tokens[1]);
  if (!pid || *pid < 1 || *pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max()) ||
      !start_time) {
    return std::nullopt;
  }
  return OwnerRecord{static_cast<pid_t>(*pid), *start_time};
}

RecordedOwner owner_process_state(const OwnerRecord& owner) {
  if (const auto stat = base::read_process_stat(owner.pid)) {
    if (stat->ended()) return RecordedOwner::Ended;
    // A start time of 0 is the claim's word for one it could not read: nothing to compare with.
    if (owner.start_time == 0) return RecordedOwner::Unproven;
    // Another start time: the id was taken again since, so the owner is never confused with it.
    return stat->start_time == owner.start_time ? RecordedOwner::Running : RecordedOwner::Ended;
  }
  // No readable entry is no proof by itself (/proc may hide it); the kernel's own answer is.
  if (::kill(owner.pid, 0) != 0 && errno == ESRCH) return RecordedOwner::Ended;
  return RecordedOwner::Unproven;
}

// The descriptor of an opened owner.lock when it is a regular file: a FIFO or device in its place
// is no owner record, and reading it could block or never end.
std::optional<base::UniqueFd> regular_lock_file(int raw_fd) {
  if (raw_fd < 0) return std::nullopt;
  base::UniqueFd fd(raw_fd);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return fd;
}

FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{st.st_dev, st.st_ino};
}

// Whether the locked file is still the directory's owner.lock: linked, and the file the name
// leads to. A claim that renamed a new owner.lock over it (the directory claimed again) leaves the
// old file unlinked, and its lock, free by then, proves nothing of the directory's new owner.
bool still_the_owner_file(int dir_fd, int lock_fd, const FileIdentity& identity) {
  struct stat held {};
  struct stat named {};
  if (::fstat(lock_fd, &held) != 0 || held.st_nlink == 0) return false;
  if (::fstatat(dir_fd, kOwnerLockName, &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return named.st_dev == identity.device && named.st_ino == identity.inode;
}

// The name the owner file has until it holds its record and its lock: it names its maker, so
// that a claim that died half-way is known by it.
std::string staged_owner_name() {
  const pid_t pid = ::getpid();
  return fmt::format(".{}.{}.{}", kOwnerLockName, pid > 0 ? pid : 0,
                     base::read_process_start_time(pid).value_or(0));
}

// The maker a staged owner file's name records: ".owner.lock.<pid>.<start>", or
// ".owner.lock.<pid>" as older builds named it (start time 0: unknown).
std::optional<OwnerRecord> staged_maker(std::string_view name) {
  const std::string prefix = fmt::format(".{}.", kOwnerLockName);
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  const auto dot = name.find('.');
  const auto pid = base::parse_pid(name.substr(0, dot));
  if (!pid || *pid < 1) return std::nullopt;
  if (dot == std::string_view::npos) return OwnerRecord{*pid, 0};
  const auto start = base::parse_plus_decimal_u64(name.substr(dot + 1));
  if (!start) return std::nullopt;
  return OwnerRecord{*pid, *start};
}

// The process id a directory's name ends in ("<graph>-<ms>-<pid>", "tessaloom-<verb>-<pid>"):
// the process that made it.
std::optional<pid_t> name_maker(std::string_view dir_text) {
  const auto slash = dir_text.rfind('/');
  if (slash != std::string_view::npos) dir_text.remove_prefix(slash + 1);
  const auto dash = dir_text.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto pid = base::parse_pid(dir_text.substr(dash + 1));
  if (!pid || *pid < 1) return std::nullopt;
  return pid;
}

// When the machine booted, in seconds since the epoch ("btime" of /proc/stat).
std::optional<std::int64_t> boot_time() {
  const auto text = base::read_file_limited("/proc/stat", 1 << 20);
  if (!text) return std::nullopt;
  const auto at = text->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  const auto end = text->find('\n', at + 1);
  const auto value = base::parse_plus_decimal_u64(
      std::string_view(*text).substr(at + 7, end == std::string::npos ? end : end - at - 7));
  if (!value) return std::nullopt;
  return static_cast<std::int64_t>(*value);
}

// Whether the process that now has `pid` is provably not the one that made a directory last
// changed at `changed`: there is none, it has ended, or it started after that change (with a
// margin for the boot time's whole seconds).
bool not_the_maker(pid_t pid, const timespec& changed) {
  const auto stat = base::read_process_stat(pid);
  if (!stat) return ::kill(pid, 0) != 0 && errno == ESRCH;
  if (stat->ended()) return true;
  const auto booted = boot_time();
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (!booted || ticks <= 0) return false;
  const auto started = *booted + static_cast<std::int64_t>(stat->start_time / ticks);
  return started > static_cast<std::int64_t>(changed.tv_sec) + 2;
}

// A directory without owner.lock is a claim that died half-way when it holds nothing but staged
// owner files: made, and killed before its owner file took its name. Its maker is named by the
// staged file, or, before that file was made, by the directory's own name. Anything else in it,
// or a maker that may still run, keeps it.
HeldOwnerCheck judge_half_made(int dir_fd, std::string_view dir_text, bool hold) {
  const auto keep = [&] { return HeldOwnerCheck{retained(no_readable_owner(dir_text)), {}}; };
  const int dup = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return keep();
  base::UniqueDir listing(::fdopendir(dup));
  if (!listing) {
    ::close(dup);
    return keep();
  }
  // The duplicate shares the descriptor's place in the listing, which a caller may have read.
  ::rewinddir(listing.get());
  std::vector<std::string> staged;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) return keep();
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!staged_maker(name)) return keep();
    staged.emplace_back(name);
  }
  for (const auto& name : staged) {
    const OwnerRecord maker = *staged_maker(name);
    // A staged file is locked by its maker before it takes its name: held, the claim goes on.
    auto fd = regular_lock_file(::openat(dir_fd, name.c_str(), kOpenLockFlags));
    if (!fd) return keep();
    if (!base::FileLock::try_lock(std::move(*fd))) {
      return {retained(fmt::format("{} is being claimed by a live process", dir_text)), {}};
    }
    if (owner_process_state(maker) != RecordedOwner::Ended) {
      return {retained(fmt::format("{} is being claimed by pid {}, which may still run", dir_text,
                                   maker.pid)),
              {}};
    }
  }
  if (staged.empty()) {
    struct stat st {};
    const auto maker = name_maker(dir_text);
    if (!maker || ::fstat(dir_fd, &st) != 0) return keep();
    if (!not_the_maker(*maker, st.st_mtim)) {
      return {retained(fmt::format("{} has no {} yet, and pid {} that made it may still run",
                                   dir_text, kOwnerLockName, *maker)),
              {}};
    }
  }
  if (!hold) return {OwnerCheck{}, {}};
  // Held as an owner holds it: this process claims the directory, so that no claim can take it
  // while it is removed, and one that took it first keeps it.
  auto claimed = claim_owner_at(dir_fd);
  if (!claimed) return {retained(fmt::format("{} was claimed during the sweep", dir_text)), {}};
  return {OwnerCheck{}, std::move(*claimed)};
}

// The verdict on a directory's owner: its owner.lock opened, locked for the moment of the check
// (kept when `hold` and the owner is gone), checked to be still the directory's, and its record
// judged; a directory without one judged as a claim that may have died half-way. With `judged`,
// the directory must still be as that earlier check found it.
HeldOwnerCheck judge_owner(int dir_fd, std::string_view dir_text, bool hold,
                           const OwnerCheck* judged) {
  const int raw = ::openat(dir_fd, kOwnerLockName, kOpenLockFlags);
  if (raw < 0) {
    if (errno != ENOENT) return {retained(no_readable_owner(dir_text)), {}};
    if (judged && judged->lock_file) {
      return {retained(fmt::format("{} lost its {} during the sweep", dir_text, kOwnerLockName)),
              {}};
    }
    return judge_half_made(dir_fd, dir_text, hold);
  }
  auto fd = regular_lock_file(raw);
  if (!fd) return {retained(no_readable_owner(dir_text)), {}};
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return {retained(no_readable_owner(dir_text)), {}};
  const FileIdentity identity = identity_of(st);
  if (judged && judged->lock_file != identity) {
    return {retained(fmt::format("{} was claimed during the sweep", dir_text)), {}};
  }
  auto lock = base::FileLock::try_lock(std::move(*fd));
  if (!lock) return {retained(fmt::format("{} is still locked by its owner", dir_text)), {}};
  if (!still_the_owner_file(dir_fd, lock->fd(), identity)) {
    return {retained(fmt::format("{} was claimed again while its owner was checked", dir_text)),
            {}};
  }

  OwnerCheck gone;
  gone.lock_file = identity;
  auto text = base::read_to_end(lock->fd(), kMaxOwnerRecordBytes);
  if (text) {
    const auto owner = parse_owner_record(*text);
    if (owner && owner_process_state(*owner) == RecordedOwner::Running) {
      return {retained(fmt::format("{} records pid {} which is still that process", dir_text,
                                   owner->pid)),
              {}};
    }
  }
  if (!hold) return {gone, {}};
  return {gone, std::move(*lock)};
}

OwnerClaimRefusal cannot_make_owner(int err) {
  return OwnerClaimRefusal{false, base::os_error_text(err)};
}

}  // namespace

std::expected<base::FileLock, OwnerClaimRefusal> claim_owner_at(
    int dir_fd, const std::function<void()>& paused) {
  // Claimed before (an id used again): the old owner.lock must be free, and is taken at once and
  // kept until the new one replaces it, so no sweep finds the name free of a lock meanwhile.
  base::FileLock old_lock;
  if (const int old_raw = ::openat(dir_fd, kOwnerLockName, kOpenLockFlags); old_raw >= 0) {
    auto taken = base::FileLock::try_lock(base::UniqueFd(old_raw));
    if (!taken && base::FileLock::is_busy(taken.error())) {
      return std::unexpected(OwnerClaimRefusal{true, ""});
    }
    if (!taken) return std::unexpected(OwnerClaimRefusal{false, taken.error().text});
    old_lock = std::move(*taken);
  } else if (errno != ENOENT) {
    return std::unexpected(cannot_make_owner(errno));
  }

  const std::string staged = staged_owner_name();
  constexpr int kCreate = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int raw = ::openat(dir_fd, staged.c_str(), kCreate, 0666);
  if (raw < 0 && errno == EEXIST) {
    // Left by a claim of this same process id that ended half-way: nobody owns it.
    (void)::unlinkat(dir_fd, staged.c_str(), 0);
    raw = ::openat(dir_fd, staged.c_str(), kCreate, 0666);
  }
  if (raw < 0) return std::unexpected(cannot_make_owner(errno));
  // From here on the staged name goes whatever becomes of the claim.
  struct StagedName {
    int dir_fd;
    const std::string& name;
    ~StagedName() { (void)::unlinkat(dir_fd, name.c_str(), 0); }
  } staged_name{dir_fd, staged};
  base::UniqueFd fd(raw);
  if (paused) paused();
  auto lock = base::FileLock::try_lock(std::move(fd));
  if (!lock) return std::unexpected(OwnerClaimRefusal{false, lock.error().text});
  const pid_t pid = ::getpid();
  const std::string record =
      fmt::format("{} {}\n", pid > 0 ? pid : 0, base::read_process_start_time(pid).value_or(0));
  if (auto written = base::write_all(lock->fd(), record); !written) {
    return std::unexpected(OwnerClaimRefusal{false, written.error().text});
  }
  // A fresh directory gets the name only if nothing took it meanwhile; an old owner.lock, held
  // by this claim, is replaced in one step.
  const bool placed = old_lock.held()
                          ? ::renameat(dir_fd, staged.c_str(), dir_fd, kOwnerLockName) == 0
                          : ::linkat(dir_fd, staged.c_str(), dir_fd, kOwnerLockName, 0) == 0;
  if (!placed) {
    if (errno == EEXIST) return std::unexpected(OwnerClaimRefusal{true, ""});
    return std::unexpected(cannot_make_owner(errno));
  }
  return std::move(*lock);
}

OwnerCheck check_scratch_owner(const std::filesystem::path& dir) {
  const std::string dir_text = base::path_text(dir);
  if (!base::check_path_has_no_nul(dir)) return retained(no_readable_owner(dir_text));
  const base::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return retained(no_readable_owner(dir_text));
  return check_scratch_owner_at(dir_fd.get(), dir_text);
}

OwnerCheck check_scratch_owner_at(int dir_fd, std::string_view dir_text) {
  return judge_owner(dir_fd, dir_text, false, nullptr).check;  // the lock is released here
}

HeldOwnerCheck check_scratch_owner_held_at(int dir_fd, std::string_view dir_text,
                                           const OwnerCheck* judged) {
  return judge_owner(dir_fd, dir_text, true, judged);
}

RecordedOwner recorded_owner_state(std::string_view owner_record) {
  const auto owner = parse_owner_record(owner_record);
  return owner ? owner_process_state(*owner) : RecordedOwner::Unproven;
}

bool run_owner_gone(const std::filesystem::path& dir) {
  if (!base::check_path_has_no_nul(dir)) return false;
  const auto fd = regular_lock_file(::open((dir / kOwnerLockName).c_str(), kOpenLockFlags));
  if (!fd) return false;
  // A probe, never a take: a held lock stays with its owner, and a shared probe is refused only
  // by an exclusive holder, so two lookers at once never take each other for the owner. A claim
  // takes the lock of a fresh run directory before its record exists, so no looker stands in its
  // way; a sweep that checks at the same instant keeps the directory for this sweep.
  if (const auto held = base::locked_elsewhere(fd->get())) return !*held;
  const auto text = base::read_to_end(fd->get(), kMaxOwnerRecordBytes);
  return text && recorded_owner_state(*text) == RecordedOwner::Ended;
}

}  // namespace tessaloom
