#pragma once

// One turn at a time on a named session: the turn holds the session's lock from before it reads
// the record until the run that wrote the next one is over.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs/file_lock.hpp"
#include "driver/domain/errors/driver_error.hpp"
#include "driver/domain/history/warning_sink.hpp"
#include "driver/io/turn/turn_context.hpp"

namespace bridlewick {

// How long a turn waits, by default, for another turn of its session to end.
inline constexpr std::chrono::seconds kDefaultSessionWait{10};

// A named session held by this process: an exclusive lock on the file beside its record, held
// through this process's own descriptor alone (close-on-exec: no tool inherits it, so nothing a
// turn leaves behind ever holds the session). The file says who holds it: "<pid> <since> <start
// ticks>", and once a turn of the run has started, the latest turn's mark, token ("<dev>:<ino>",
// or "-"), tool group ("<leader pid>.<leader start ticks>", or "-") and state (`running`, `ok`,
// `failed`), kept after that turn is over until the holder lets go: the next turn on the session
// then ends what a holder killed outright left of a turn in progress or one that did not end ok,
// and never what an ok turn kept on purpose. Dropping it empties the holder's line, so that the
// file never names a holder that is gone, and lets go of the lock.
class SessionLock final : public TurnWatch {
 public:
  SessionLock() = default;
  SessionLock(base::FileLock lock, std::string since);
  SessionLock(SessionLock&&) noexcept = default;
  SessionLock& operator=(SessionLock&& other) noexcept;
  ~SessionLock() override;
  bool held() const { return lock_.held(); }

  // The holder's line names the turn while it runs, and how it ended once it is over; on every
  // tick of the turn it says until when its tool's group was seen the tool's.
  void turn_starting(const TurnTie& tie) override;
  void turn_tick() override;
  void turn_over(TurnOutcome ending) override;

 private:
  void write_line();
  void let_go();
  base::FileLock lock_;
  std::string since_;
  std::optional<TurnTie> turn_;
  std::optional<TurnOutcome> ended_;
};

// Where the latest turn a holder's line names stands: still running (or the line's older form,
// which could not tell), ended ok, or ended any other way.
enum class HolderTurnState { running, ok, failed };

// The line a holder writes, as read back: its process id, since when it holds the session, its
// start time in clock ticks (absent from lines of the oldest drivers), and the latest turn it ran
// with its state (absent before its first turn, and between turns in lines of older drivers).
struct SessionHolder {
  pid_t pid = 0;
  std::string since;
  std::optional<std::uint64_t> start_ticks;
  std::optional<TurnTie> turn;
  HolderTurnState turn_state = HolderTurnState::running;

  bool operator==(const SessionHolder&) const = default;
};

// The holder's line, written and read. Reading is strict: anything but a line of one of the
// four forms (2, 3, 5 or 7 fields) is no holder.
std::string session_holder_line(const SessionHolder& holder);
std::optional<SessionHolder> parse_session_holder(std::string_view text);

// Takes the session's lock at `lock_file`, making the store's folders first, waiting at most
// `wait` for the turn that holds it while `stop` (when given) does not ask to give up. A holder
// that was killed outright (its line left, its process gone) has what it left of a turn in
// progress or one that did not end ok ended first (SIGTERM, then SIGKILL after the grace a
// stopped tool gets), said on `warn`; what an ok turn kept goes on: two tools
// never drive one session at once. Refused with SessionBusy (naming the holder: its process and
// command, from its line or, before it wrote one, from the kernel's table of locks) while another
// turn holds it, with SessionWaitStopped when `stop` ended the wait, and with
// SessionStoreUnwritable when the lock cannot be made: a session that cannot be kept is refused
// before its turn.
DriverResult<SessionLock> hold_session(const std::filesystem::path& lock_file,
                                       std::string_view session_name, std::chrono::seconds wait,
                                       const std::function<bool()>& stop = {},
                                       const WarningSink& warn = warn_to_stderr);

}  // namespace bridlewick
