#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/fs/directory_watch.hpp"
#include "base/fs/file_lock.hpp"
#include "base/fs/wakeup_event.hpp"
#include "base/json/json.hpp"
#include "base/json/json_writer.hpp"
#include "bus/spool/document_kind.hpp"
#include "bus/spool/spool_error.hpp"

namespace quillmere {

// The one answer to one taken message, given on whichever thread the host answers from. Spent by
// its first answer; an empty (moved-from or spent) responder answers nothing. A failure to write
// the answer or to remove the taken file comes back as an error.
class Responder {
 public:
  Responder() = default;
  Responder(std::filesystem::path dir, std::string id) : dir_(std::move(dir)), id_(std::move(id)) {}
  Responder(Responder&& other) noexcept
      : dir_(std::move(other.dir_)), id_(std::exchange(other.id_, std::nullopt)) {}
  Responder& operator=(Responder&& other) noexcept {
    dir_ = std::move(other.dir_);
    id_ = std::exchange(other.id_, std::nullopt);
    return *this;
  }
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  bool pending() const { return id_.has_value(); }
  const std::optional<std::string>& id() const { return id_; }

  // The spool was closed before the host could take the message.
  SpoolResult<void> close(std::string_view reason);

  // The host took the message; the value is its disposition. A value that cannot go into the
  // answer unchanged (see unserializable_reason) is answered refused with "its disposition does
  // not serialize: {}" instead, and reported as Unserializable "document".
  SpoolResult<void> dispose(const base::Json& disposition);

 private:
  std::filesystem::path dir_;
  std::optional<std::string> id_;
};

class Spool;
class StopFlag;
struct SpoolOptions;

// The receiving process's side of a spool. `take` and `close_reason` are called on the receiver
// thread and must return at once.
class SpoolHost {
 public:
  virtual ~SpoolHost() = default;

  // Reads an accepted offer's `message` as the host's message type and takes it in together with
  // its responder (moving it out to answer later). When the message does not read, returns the
  // reader's message and leaves the responder alone: the receiver refuses the offer.
  virtual std::expected<void, std::string> take(base::Json message, Responder& responder) = 0;

  // Empty while the spool is open; the close reason once the host has closed it. The receiver
  // ends at the first pass that sees a reason and lets go of the lock, so a host that leaves
  // `closed.json` gives its reason only once that is written (or its write failed): an offerer
  // that finds the lock free and no `closed.json` takes it that there is no receiver.
  virtual std::optional<std::string> close_reason() const = 0;

  // A failure the receiver met on its own (a refusal it could not write, a taken file it could
  // not remove). By default report_spool_failure.
  virtual void report(const SpoolError& error);

  // Wakes the receiver last bound with this host, so that it asks `close_reason` at once: a host
  // rings it once closed, and the receiver then ends and lets go of the lock, instead of at the
  // next offer or `closed.json`. Safe from any thread; before a binding and after the receiver
  // ended it rings nothing anyone waits on.
  void ring_receiver() const;

 private:
  friend SpoolResult<Spool> bind_spool(std::filesystem::path, DocumentKind,
                                       std::shared_ptr<SpoolHost>, SpoolOptions);
  mutable std::mutex receiver_mutex_;
  std::shared_ptr<StopFlag> receiver_;  // the bound receiver's stop flag, only ever rung
};

// The warning line "quillmere: {}" on standard error, for a failure to answer or close that
// nobody else is told of.
void report_spool_failure(const SpoolError& error);

// The largest offer a receiver reads: a note is a few kilobytes, and a bigger file is refused
// before it is read, so no offerer can make the receiver hold an arbitrary amount.
inline constexpr std::size_t kMaxOfferBytes = std::size_t{1} << 20;

// How the receiver finds offers. With a watch on the spool directory it sleeps until an offer or
// `closed.json` appears, its host rings it or it is stopped, and lists nothing meanwhile: the watch
// misses nothing unannounced (a lost event says so and starts a pass). Without one (inotify
// refused, or the directory gone) it lists every `poll_interval`.
struct SpoolOptions {
  std::chrono::milliseconds poll_interval{20};  // one directory listing per interval, unwatched
  std::size_t max_offer_bytes = kMaxOfferBytes;
  base::InotifyOpener open_inotify;  // empty but in tests
};

// The receiver's stop flag, shared between the bound spool, its host and its thread. Setting it
// also wakes a receiver that sleeps between passes, whether on the condition variable or on
// `bell()`, so stopping never waits out a poll interval; ringing it wakes the receiver the same
// way without stopping it, so that it looks at its host again.
class StopFlag {
 public:
  StopFlag();

  void set();
  bool is_set() const { return set_.load(); }
  void ring();
  // Sleeps for `interval`, until the flag is set or until it is rung; whether it is set.
  bool sleep_unless_set(std::chrono::milliseconds interval);
  // Rung once the flag is set or rung; none when the system gave no descriptor, and then only
  // `sleep_unless_set` wakes. A wait that clears the ring looks at the flag and the host after it.
  const base::WakeupEvent* bell() const { return wakeup_ ? &*wakeup_ : nullptr; }

 private:
  std::atomic<bool> set_{false};
  std::mutex mutex_;
  bool rung_ = false;  // since the last sleep, under `mutex_`
  std::condition_variable wake_;
  std::optional<base::WakeupEvent> wakeup_;
};

// A bound spool: its directory, the receiver thread and the stop flag shared with it. The lock on
// `receiver.lock` belongs to the receiver thread and is released when it ends. Dropping the
// spool stops the receiver (without closing the spool) and waits for it.
class Spool {
 public:
  Spool(Spool&& other) noexcept = default;
  Spool& operator=(Spool&& other) noexcept;
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  ~Spool();

  const std::filesystem::path& dir() const { return dir_; }

  // Sets the stop flag and waits for the receiver thread to end (once the pass in progress, if
  // any, is done). The spool is left as it is: no `closed.json`, no answers.
  void stop();

 private:
  friend SpoolResult<Spool> bind_spool(std::filesystem::path, DocumentKind,
                                       std::shared_ptr<SpoolHost>, SpoolOptions);
  Spool(std::filesystem::path dir, std::shared_ptr<StopFlag> stop_flag)
      : dir_(std::move(dir)), stop_flag_(std::move(stop_flag)) {}

  std::filesystem::path dir_;
  std::shared_ptr<StopFlag> stop_flag_;
  std::thread thread_;
};

// Binds the spool directory for one document kind: creates it (0700, parents as the umask
// allows), takes the lock on `receiver.lock` (0600) without waiting, writes `spool.json`, removes
// a stale `closed.json` and starts the receiver thread "quillmere-spool". Failures: Io "create",
// "open", "lock", "write", "rename onto", "remove", "start the courier for"; AlreadyBound while
// another receiver holds the lock, in this process or another.
SpoolResult<Spool> bind_spool(std::filesystem::path dir, DocumentKind kind,
                              std::shared_ptr<SpoolHost> host, SpoolOptions options = {});

// The receiver thread's body: a pass at start, then whenever an offer or `closed.json` appears in
// the watched directory (or every poll interval when it cannot be watched) or the host rings,
// until the stop flag is set or the host has a close reason, which it looks at before each pass;
// each pass claims the pending offers in id order, reads and checks each, and hands an accepted
// message to the host or refuses it at once. Releases the lock when it ends.
void run_spool_receiver(const std::filesystem::path& dir, const DocumentKind& kind, SpoolHost& host,
                        StopFlag& stop_flag, base::FileLock lock, const SpoolOptions& options);

}  // namespace quillmere
