// The receiver thread: it watches the spool directory (or lists it on an interval where it cannot
// be watched), claims each offer by renaming it (so an offer is taken at most once, whoever else
// claims), reads and checks it, and hands what passes to the host. It never waits for an answer:
// the host answers later through the responder.
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <exception>

#include "base/error/exception_text.hpp"
#include "base/fs/change_wait.hpp"
#include "base/fs/directory_watch.hpp"
#include "base/fs/file_read.hpp"
#include "base/fs/os_error.hpp"
#include "bus/spool/offer.hpp"
#include "bus/spool/spool.hpp"
#include "bus/spool/spool_files.hpp"

namespace quillmere {

namespace {

struct Receiver {
  const std::filesystem::path& dir;
  const DocumentKind& kind;
  SpoolHost& host;
  const SpoolOptions& options;

  std::string unreadable(const std::filesystem::path& taken, std::string reason) const {
    return fmt_spool_error(
        SpoolError{SpoolError::UnreadableDocument{dir, taken, std::move(reason)}});
  }

  // The claimed file's bytes. The taken name lies in a directory only this user can write, so
  // the file looked at here is the one read next.
  base::FsResult<std::string> read_own_offer(const std::filesystem::path& taken) const {
    struct stat st {};
    if (::lstat(taken.c_str(), &st) != 0) {
      return std::unexpected(base::FsError::from_errno(errno));
    }
    if (st.st_uid != ::geteuid()) {
      return std::unexpected(base::FsError::own("the file is not owned by this user"));
    }
    return base::read_regular_file_limited(taken, options.max_offer_bytes);
  }

  // Steps after the claim; nothing when the host took the message, else the refusal's reason.
  std::optional<std::string> check_and_hand_over(const std::string& id,
                                                 const std::filesystem::path& taken) const {
    // A FIFO, a device or a symbolic link renamed into the spool is refused without being read,
    // and so is an oversized file: an offerer can neither block the receiver nor fill its memory.
    // A file another user owns (a hard link to it, say) is not this user's offer to take.
    auto bytes = read_own_offer(taken);
    if (!bytes) {
      if (bytes.error().os_error == ENOENT) {
        return fmt::format("{} was removed before it was read", base::path_text(taken));
      }
      return fmt_spool_error(spool_io_error("read", taken, bytes.error()));
    }
    auto offer = read_offer(*bytes);
    if (!offer) return unreadable(taken, std::move(offer.error()));
    if (offer->schema != kind) {
      return unreadable(taken,
                        fmt::format("the message is {}, and this receiver takes {}",
                                    document_kind_text(offer->schema), document_kind_text(kind)));
    }
    Responder responder(dir, id);
    auto taken_in = host.take(std::move(offer->message), responder);
    if (taken_in || !responder.pending()) return std::nullopt;
    return unreadable(taken, fmt::format("the message is not a {}: {}", document_kind_text(kind),
                                         taken_in.error()));
  }

  void handle(const std::string& id) const {
    // A lost race (withdrawn, or claimed by a closing host) is not ours to answer, and an offer
    // whose answer could not be named is left to its offerer's wait.
    if (!claim_offer(dir, id)) return;
    const auto taken = spool_file(dir, id, kTakenSuffix);
    auto refusal = check_and_hand_over(id, taken);
    if (!refusal) return;
    if (auto answered = answer_offer(dir, id, Answer::refused(std::move(*refusal))); !answered) {
      host.report(answered.error());
    }
  }

  // Sleeps until an offer or `closed.json` appears, the watch lost events, or the stop flag is
  // set or rung; whether it is set. The receiver's own renames and answers wake it too, but
  // start no pass.
  bool wait_for_offer(base::DirectoryWatch& watch, StopFlag& stop_flag) const {
    for (;;) {
      if (stop_flag.is_set()) return true;
      auto woke = base::wait_for_change(watch, stop_flag.bell(), std::nullopt);
      // A wait that cannot sleep must not spin: sleep out one listing interval instead.
      if (!woke) return stop_flag.sleep_unless_set(options.poll_interval);
      if (woke->rung || woke->changes.rescan) return stop_flag.is_set();
      for (const auto& name : woke->changes.names) {
        if (name.ends_with(kOfferSuffix) || name == kClosedFile) return stop_flag.is_set();
      }
    }
  }

  void run(StopFlag& stop_flag) const {
    if (stop_flag.is_set()) return;
    // Watching starts before the first pass, so an offer made during it is not missed.
    base::DirectoryWatch watch(dir, options.open_inotify);
    for (;;) {
      if (host.close_reason()) return;
      // A directory removed and made again is watched anew before it is listed.
      const bool watched = stop_flag.bell() != nullptr && (watch.active() || watch.rewatch());
      for (const auto& id : list_pending_offers(dir)) handle(id);
      // The stop flag is looked at between passes only, never between the ids of one pass.
      const bool stopped = watched ? wait_for_offer(watch, stop_flag)
                                   : stop_flag.sleep_unless_set(options.poll_interval);
      if (stopped) return;
    }
  }
};

}  // namespace

void run_spool_receiver(const std::filesystem::path& dir, const DocumentKind& kind, SpoolHost& host,
                        StopFlag& stop_flag, base::FileLock lock, const SpoolOptions& options) {
  ::pthread_setname_np(::pthread_self(), "quillmere-spool");
  try {
    Receiver{dir, kind, host, options}.run(stop_flag);
  } catch (...) {
    // An escaping exception would end the process; the host hears of it instead, and the lock is
    // released so that a new receiver can bind.
    host.report(SpoolError{
        SpoolError::Io{"receive offers in", dir,
                       base::exception_text(std::current_exception(), "unknown failure")}});
  }
  lock.release();
}

}  // namespace quillmere
