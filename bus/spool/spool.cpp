// Binding a spool and the handles a host holds on it: the bound spool, whose drop stops the
// receiver, and the one-shot responder of each taken message.
#include "bus/spool/spool.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "base/error/try.hpp"
#include "base/fs/atomic_write.hpp"
#include "base/fs/dir_create.hpp"
#include "base/fs/fd_io.hpp"
#include "base/json/json.hpp"
#include "bus/spool/offer.hpp"
#include "bus/spool/spool_files.hpp"

namespace quillmere {

namespace {

// Other users must not offer into a running conversation: the directory and the lock file are
// the receiving user's alone.
constexpr mode_t kSpoolDirMode = 0700;
constexpr mode_t kReceiverLockMode = 0600;

SpoolResult<void> create_spool_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec)
    return std::unexpected(spool_io_error("create", dir, base::FsError::from_errno(ec.value())));
  auto made = base::create_dir_with_mode(dir, kSpoolDirMode);
  if (!made) return std::unexpected(spool_io_error("create", dir, made.error()));
  // A directory that was already there is made private too; one that is not ours cannot be.
  if (!*made && ::chmod(dir.c_str(), kSpoolDirMode) != 0) {
    return std::unexpected(spool_io_error("create", dir, base::FsError::from_errno(errno)));
  }
  return {};
}

}  // namespace

SpoolResult<void> Responder::close(std::string_view reason) {
  if (!id_) return {};
  const std::string id = *std::exchange(id_, std::nullopt);
  return answer_offer(dir_, id, Answer::closed(std::string(reason)));
}

SpoolResult<void> Responder::dispose(const base::Json& disposition) {
  if (!id_) return {};
  const std::string id = *std::exchange(id_, std::nullopt);
  if (auto reason = unserializable_reason(disposition); !reason.empty()) {
    auto refused = answer_offer(
        dir_, id, Answer::refused(fmt::format("its disposition does not serialize: {}", reason)));
    if (!refused) return refused;
    return std::unexpected(SpoolError{SpoolError::Unserializable{"document", reason}});
  }
  return answer_offer(dir_, id, Answer::disposition(disposition));
}

void SpoolHost::report(const SpoolError& error) {
  report_spool_failure(error);
}

void SpoolHost::ring_receiver() const {
  std::shared_ptr<StopFlag> receiver;
  {
    std::lock_guard lock(receiver_mutex_);
    receiver = receiver_;
  }
  if (receiver) receiver->ring();
}

void report_spool_failure(const SpoolError& error) {
  const std::string line = fmt::format("quillmere: {}\n", fmt_spool_error(error));
  (void)base::write_all(2, line);
}

StopFlag::StopFlag() {
  // Without an eventfd the receiver cannot sleep in poll() and lists on its interval instead.
  if (auto wakeup = base::WakeupEvent::open()) wakeup_.emplace(std::move(*wakeup));
}

void StopFlag::set() {
  {
    std::lock_guard lock(mutex_);
    set_.store(true);
  }
  wake_.notify_all();
  if (wakeup_) wakeup_->signal();
}

void StopFlag::ring() {
  {
    std::lock_guard lock(mutex_);
    rung_ = true;
  }
  wake_.notify_all();
  if (wakeup_) wakeup_->signal();
}

bool StopFlag::sleep_unless_set(std::chrono::milliseconds interval) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, interval, [&] { return set_.load() || rung_; });
  rung_ = false;
  return set_.load();
}

Spool& Spool::operator=(Spool&& other) noexcept {
  if (this != &other) {
    stop();
    dir_ = std::move(other.dir_);
    stop_flag_ = std::move(other.stop_flag_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Spool::~Spool() {
  stop();
}

void Spool::stop() {
  if (stop_flag_) stop_flag_->set();
  if (thread_.joinable()) thread_.join();
}

SpoolResult<Spool> bind_spool(std::filesystem::path dir, DocumentKind kind,
                              std::shared_ptr<SpoolHost> host, SpoolOptions options) {
  BASE_TRY_VOID(create_spool_dir(dir));

  const auto lock_path = dir / kReceiverLockFile;
  auto lock_fd = base::open_lock_file(lock_path, {.mode = kReceiverLockMode, .no_follow = true});
  if (!lock_fd) return std::unexpected(spool_io_error("open", lock_path, lock_fd.error()));
  auto lock = base::FileLock::try_lock(std::move(*lock_fd));
  if (!lock) {
    if (base::FileLock::is_busy(lock.error())) {
      return std::unexpected(SpoolError{SpoolError::AlreadyBound{dir}});
    }
    return std::unexpected(spool_io_error("lock", lock_path, lock.error()));
  }

  base::Json announce = base::Json::object();
  announce["schema_version"] = kSpoolSchemaVersion;
  announce["schema"] = document_kind_text(kind);
  BASE_TRY_VOID(write_spool_document(dir / kSpoolFile, announce));
  BASE_TRY_VOID(remove_file_if_present(dir / kClosedFile));

  auto stop_flag = std::make_shared<StopFlag>();
  {
    // Before the receiver starts: a close after its first look at the host rings it.
    std::lock_guard hold(host->receiver_mutex_);
    host->receiver_ = stop_flag;
  }
  Spool spool(dir, stop_flag);
  try {
    spool.thread_ = std::thread([dir, kind = std::move(kind), host = std::move(host), stop_flag,
                                 lock = std::move(*lock), options]() mutable {
      run_spool_receiver(dir, kind, *host, *stop_flag, std::move(lock), options);
    });
  } catch (const std::system_error& e) {
    return std::unexpected(
        spool_io_error("start the courier for", dir, base::FsError::from_errno(e.code().value())));
  }
  return spool;
}

}  // namespace quillmere
