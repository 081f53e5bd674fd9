// A named session's lock: taken with a bounded wait, telling a turn that finds it held who holds
// it, and ending first what a holder killed outright left of its turn.
#include "driver/io/history/session_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <optional>
#include <vector>

#include "base/fs/fd_io.hpp"
#include "base/fs/file_read.hpp"
#include "base/fs/os_error.hpp"
#include "base/proc/flock_holder.hpp"
#include "base/proc/marked_processes.hpp"
#include "base/proc/process_info.hpp"
#include "base/proc/process_names.hpp"
#include "base/time/rfc3339.hpp"
#include "driver/domain/time/utc_instant.hpp"
#include "driver/io/history/history_files.hpp"
#include "driver/io/history/session_store.hpp"
#include "driver/io/turn/live_process.hpp"

namespace bridlewick {
namespace {

namespace de = driver_errors;

// The holder's line is short (a mark nested a few drivers deep included); anything longer is not
// ours.
constexpr std::size_t kHolderLineMax = 2048;

bool all_of(std::string_view text, std::string_view allowed) {
  return !text.empty() && text.find_first_not_of(allowed) == std::string_view::npos;
}

template <typename Number>
std::optional<Number> decimal(std::string_view text, std::size_t max_digits) {
  if (!all_of(text, "0123456789") || text.size() > max_digits) return std::nullopt;
  Number value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<base::InodeId> parse_token(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto device = decimal<std::uint64_t>(text.substr(0, colon), 20);
  const auto inode = decimal<std::uint64_t>(text.substr(colon + 1), 20);
  if (!device || !inode) return std::nullopt;
  return base::InodeId{*device, *inode};
}

// A lock file that is not a regular file (a FIFO, a device) holds no line, and is never waited on.
std::optional<std::string> read_line_of(const std::filesystem::path& lock_file) {
  auto text = base::read_regular_file_limited(lock_file, kHolderLineMax);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Whether the process the line names still runs (the oldest lines: whether its id is in use).
bool holder_running(const SessionHolder& holder) {
  if (!holder.start_ticks) return base::process_alive(holder.pid);
  return base::still_running({holder.pid, *holder.start_ticks});
}

// Who holds the lock: the turn its line names while that process runs, else the process the
// kernel says holds the lock (one that took it and has not written its line yet), else "another
// turn".
std::string describe_holder(const std::filesystem::path& lock_file) {
  const auto line = read_line_of(lock_file);
  const auto holder = line ? parse_session_holder(*line) : std::nullopt;
  if (holder && holder_running(*holder)) {
    return fmt::format("the turn of process {} (`{}`), running since {}", holder->pid,
                       base::process_command_text(holder->pid), holder->since);
  }
  struct stat st {};
  if (::stat(lock_file.c_str(), &st) == 0) {
    const base::InodeId file{static_cast<std::uint64_t>(st.st_dev),
                             static_cast<std::uint64_t>(st.st_ino)};
    if (const auto pid = base::find_flock_holder(file)) {
      return fmt::format("process {} (`{}`)", *pid, base::process_command_text(*pid));
    }
  }
  return "another turn";
}

// What the turn of a holder killed outright (its line left, its process gone) left running is
// ended before this turn starts, and said. What a turn that ended ok kept is no dead turn's. A stop
// of this turn while they are given their grace ends the wait there: they are killed, so that the
// stop is answered at once and nothing of the dead turn is left behind a line this turn empties.
void end_what_a_killed_holder_left(const SessionHolder& holder, std::string_view session,
                                   const std::function<bool()>& stop, const WarningSink& warn) {
  if (!holder.start_ticks || holder_running(holder)) return;
  if (holder.turn && holder.turn_state == HolderTurnState::ok) return;
  // An older driver's line written between turns names no turn: any turn it ran is the holder's.
  const TurnTie tie =
      holder.turn.value_or(TurnTie{driver_mark_scope(holder.pid, *holder.start_ticks), {}, {}});
  const base::OwnedProcesses owned = find_turn_processes(tie);
  const std::vector<base::FoundProcess> found = owned.all();
  if (found.empty() && owned.undecided.empty()) return;
  // Named while they run: an ended process has no command left to show.
  std::vector<LeftProcess> named = base::name_processes(found);
  const base::EndedProcesses ending = base::end_processes(found, kCancelGrace, stop);
  const bool cut_short = ending.killed != 0 && stop && stop();
  base::EndingOfNamed sorted = base::sort_by_ending(std::move(named), ending);
  // What one of them started as it was ended (a trap on SIGTERM that forks, and may detach) is
  // the dead turn's too, and is killed at once.
  base::EndingOfNamed late =
      base::kill_named_at_once(base::found_since(find_turn_processes(tie).all(), found));
  sorted.ended.insert(sorted.ended.end(), std::make_move_iterator(late.ended.begin()),
                      std::make_move_iterator(late.ended.end()));
  sorted.still_running.insert(sorted.still_running.end(),
                              std::make_move_iterator(late.still_running.begin()),
                              std::make_move_iterator(late.still_running.end()));
  const std::vector<LeftProcess>& gone = sorted.ended;
  const std::vector<LeftProcess>& resisted = sorted.still_running;
  std::string text = fmt::format(
      "bridlewick: warning: session `{}`: the turn of process {} (holding it since {}) ended "
      "without letting go of it",
      session, holder.pid, holder.since);
  if (!owned.undecided.empty()) {
    const std::vector<LeftProcess> kept = base::name_processes(owned.undecided);
    text += fmt::format(
        "; {} in its tool's process group {} left running, as nothing tells that group from a "
        "later one of the same number: {}",
        base::processes_count_text(kept.size()), kept.size() == 1 ? "was" : "were",
        base::named_processes_text(kept));
  }
  if (!gone.empty()) {
    text += fmt::format(", so the {} it left running {} ended before this turn{}: {}",
                        base::processes_count_text(gone.size()), gone.size() == 1 ? "was" : "were",
                        cut_short ? fmt::format(" (killed once this turn was asked to stop during "
                                                "{} grace)",
                                                gone.size() == 1 ? "its" : "their")
                                  : std::string(),
                        base::named_processes_text(gone));
  }
  if (!resisted.empty()) {
    text += fmt::format("; {} it left could not be ended and still {}: {}",
                        base::processes_count_text(resisted.size()),
                        resisted.size() == 1 ? "runs" : "run", base::named_processes_text(resisted));
  }
  warn(text);
}

std::string_view state_word(HolderTurnState state) {
  switch (state) {
    case HolderTurnState::ok:
      return "ok";
    case HolderTurnState::failed:
      return "failed";
    case HolderTurnState::running:
      break;
  }
  return "running";
}

std::optional<HolderTurnState> parse_state(std::string_view word) {
  for (const HolderTurnState state :
       {HolderTurnState::running, HolderTurnState::ok, HolderTurnState::failed}) {
    if (word == state_word(state)) return state;
  }
  return std::nullopt;
}

}  // namespace

std::string session_holder_line(const SessionHolder& holder) {
  std::string line = fmt::format("{} {}", holder.pid, holder.since);
  if (holder.start_ticks) {
    line += fmt::format(" {}", *holder.start_ticks);
    if (holder.turn) {
      line += " " + holder.turn->mark + " ";
      line += holder.turn->token
                  ? fmt::format("{}:{}", holder.turn->token->device, holder.turn->token->inode)
                  : std::string("-");
      // A turn in progress without a group of its own reads as the older drivers wrote it.
      if (holder.turn->group || holder.turn_state != HolderTurnState::running) {
        line += " " + (holder.turn->group ? base::recorded_group_text(*holder.turn->group)
                                          : std::string("-"));
        line += fmt::format(" {}", state_word(holder.turn_state));
      }
    }
  }
  return line + "\n";
}

std::optional<SessionHolder> parse_session_holder(std::string_view line) {
  if (line.size() > kHolderLineMax) return std::nullopt;
  // The first line only: a holder whose line could not be cut to its length leaves the tail of
  // a longer one after it.
  line = line.substr(0, std::min(line.find('\n'), line.size()));
  std::vector<std::string_view> fields;
  for (std::size_t at = 0; at <= line.size();) {
    const std::size_t blank = std::min(line.find(' ', at), line.size());
    fields.push_back(line.substr(at, blank - at));
    at = blank + 1;
  }
  if (fields.size() != 2 && fields.size() != 3 && fields.size() != 5 && fields.size() != 7) {
    return std::nullopt;
  }
  const auto pid = decimal<pid_t>(fields[0], 9);
  if (!pid || *pid < 1) return std::nullopt;
  if (!all_of(fields[1], "0123456789-:TZ") || fields[1].size() > 32) return std::nullopt;
  SessionHolder holder{*pid, std::string(fields[1]), std::nullopt, std::nullopt};
  if (fields.size() >= 3) {
    holder.start_ticks = decimal<std::uint64_t>(fields[2], 19);
    if (!holder.start_ticks) return std::nullopt;
  }
  if (fields.size() >= 5) {
    if (!is_turn_mark(fields[3])) return std::nullopt;
    TurnTie turn{std::string(fields[3]), std::nullopt, std::nullopt};
    if (fields[4] != "-") {
      turn.token = parse_token(fields[4]);
      if (!turn.token) return std::nullopt;
    }
    // The five-field form names a turn in progress.
    if (fields.size() == 7) {
      if (fields[5] != "-") {
        turn.group = base::parse_recorded_group(fields[5]);
        if (!turn.group) return std::nullopt;
      }
      const auto state = parse_state(fields[6]);
      if (!state) return std::nullopt;
      holder.turn_state = *state;
    }
    holder.turn = std::move(turn);
  }
  return holder;
}

DriverResult<SessionLock> hold_session(const std::filesystem::path& lock_file,
                                       std::string_view session_name, std::chrono::seconds wait,
                                       const std::function<bool()>& stop, const WarningSink& warn) {
  const std::string name(session_name);
  const auto unwritable = [&](std::string action, const std::filesystem::path& path,
                              base::FsError error) {
    return std::unexpected(DriverError(de::SessionStoreUnwritable{
        name, std::move(action), base::path_text(path), std::move(error)}));
  };
  if (auto made = create_session_dirs(lock_file); !made) {
    return unwritable("create", lock_file.parent_path(), made.error());
  }
  bool opened = true;
  const auto try_within =
      [&](std::chrono::milliseconds within,
          const std::function<bool()>& give_up) -> base::FsResult<base::FileLock> {
    auto fd = base::open_lock_file(lock_file, {.mode = kPrivateFileMode, .no_follow = true});
    opened = fd.has_value();
    if (!fd) return std::unexpected(fd.error());
    return base::FileLock::lock_within(std::move(*fd), within, give_up);
  };
  auto lock = try_within(std::chrono::milliseconds(0), {});
  if (!lock && base::FileLock::is_busy(lock.error())) lock = try_within(wait, stop);
  if (!lock) {
    if (!opened) return unwritable("create", lock_file, lock.error());
    if (base::FileLock::is_cancelled(lock.error())) {
      return std::unexpected(DriverError(de::SessionWaitStopped{name}));
    }
    if (!base::FileLock::is_busy(lock.error())) return unwritable("lock", lock_file, lock.error());
    return std::unexpected(
        DriverError(de::SessionBusy{name, describe_holder(lock_file), base::path_text(lock_file),
                                    static_cast<std::uint64_t>(wait.count())}));
  }
  // A line still there names a holder that never let go: killed outright. Its tool died with
  // it, but what the tool left of its turn may still run, in this session's work tree.
  struct stat held {};
  if (::fstat(lock->fd(), &held) == 0 && S_ISREG(held.st_mode) &&
      ::lseek(lock->fd(), 0, SEEK_SET) == 0) {
    if (auto line = base::read_to_end(lock->fd(), kHolderLineMax)) {
      if (auto holder = parse_session_holder(*line)) {
        end_what_a_killed_holder_left(*holder, name, stop, warn);
      }
    }
  }
  return SessionLock(std::move(*lock), base::format_rfc3339_secs(wall_clock_seconds()));
}

SessionLock::SessionLock(base::FileLock lock, std::string since)
    : lock_(std::move(lock)), since_(std::move(since)) {
  write_line();
}

SessionLock& SessionLock::operator=(SessionLock&& other) noexcept {
  if (this != &other) {
    let_go();
    lock_ = std::move(other.lock_);
    since_ = std::move(other.since_);
    turn_ = std::move(other.turn_);
    ended_ = other.ended_;
  }
  return *this;
}

SessionLock::~SessionLock() {
  let_go();
}

void SessionLock::turn_starting(const TurnTie& tie) {
  turn_ = tie;
  ended_.reset();
  write_line();
}

void SessionLock::turn_tick() {
  // A driver killed during the turn leaves the latest moment its tool's group was seen the
  // tool's: what a successor finds in a group of that number and started by then is the turn's.
  // Rewritten only when that moment has moved (the clock counts in ticks of 10 ms or so).
  if (!turn_ || !turn_->group || ended_) return;
  const std::optional<std::uint64_t> before = turn_->group->seen;
  if (!base::refresh_recorded_group(*turn_->group) || turn_->group->seen == before) return;
  write_line();
}

void SessionLock::turn_over(TurnOutcome ending) {
  ended_ = ending;
  // Said as over, so that a later group of its number never passes for the turn's.
  if (turn_ && turn_->group) base::close_recorded_group(*turn_->group);
  write_line();
}

void SessionLock::write_line() {
  if (!lock_.held()) return;
  // The holder's line is what lets the next turn end what this one leaves should this process
  // be killed; failing to write it does not stop this turn. Written over the old line and then
  // cut to its length, so that a reader never finds the file empty while it is held.
  const base::FoundProcess self = base::this_process();
  SessionHolder holder{self.pid, since_, self.start_time, turn_, HolderTurnState::running};
  if (ended_) {
    holder.turn_state = *ended_ == TurnOutcome::ok ? HolderTurnState::ok : HolderTurnState::failed;
  }
  const std::string line = session_holder_line(holder);
  if (::pwrite(lock_.fd(), line.data(), line.size(), 0) == static_cast<ssize_t>(line.size())) {
    if (::ftruncate(lock_.fd(), static_cast<off_t>(line.size())) != 0) {
      // Harmless: readers take the first line, which is whole.
    }
  }
}

void SessionLock::let_go() {
  if (!lock_.held()) return;
  // Should emptying fail, the line left names a process that has ended, which the next holder
  // takes for one killed outright: it looks for what that process left of its turn, finds
  // nothing, and goes on.
  if (::ftruncate(lock_.fd(), 0) != 0) {
  }
  lock_.release();
}

}  // namespace bridlewick
