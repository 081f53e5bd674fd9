// The control socket: binding under a lock so that a live run's socket is never taken, the
// listener that polls for a stop while idle, and the per-connection protocol with its bounds.
#include "driver/io/control/control_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/fs/dir_create.hpp"
#include "base/fs/fd_io.hpp"
#include "base/fs/file_lock.hpp"
#include "base/proc/child_process.hpp"
#include "base/text/utf8.hpp"
#include "driver/domain/control/control_wire.hpp"
#include "driver/domain/control/socket_name.hpp"
#include "driver/io/control/server_exchanges.hpp"

namespace bridlewick {

// The run entry's one-way line to the listener.
struct StopChannel {
  // Guards stopped. The flag is set and tested under this mutex, so a stop cannot slip between the
  // listener's test and its going to sleep.
  std::mutex mutex;
  std::condition_variable signal;
  bool stopped = false;
};

namespace {

using Kind = ControlIoError::Kind;
namespace fs = std::filesystem;

ControlIoError os_error(int err) {
  return ControlIoError::from_errno(err);
}

// Returns false instead of cutting a path that does not fit. The comparison is >= because the
// terminating NUL needs a byte: with Linux's 108-byte sun_path, 107 characters pass and 108 are
// refused.
bool fill_address(sockaddr_un& sun, const fs::path& path) {
  sun = {};
  sun.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof sun.sun_path) return false;
  std::memcpy(sun.sun_path, path.c_str(), path.native().size());
  return true;
}

// Whether a process answers at the path.
bool someone_listens(const fs::path& path) {
  sockaddr_un sun;
  if (!fill_address(sun, path)) return false;
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  // A successful connect is the test: a socket file left behind by a process that has ended
  // refuses the connection. Nothing is sent.
  return base::retry_on_eintr([&] {
           return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sun), sizeof sun);
         }) == 0;
}

bool same_user_peer(int fd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  // The kernel recorded these credentials when the connection was made. A peer whose credentials
  // cannot be read counts as another user's.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
  return cred.uid == ::geteuid();
}

void set_timeouts(int fd, std::chrono::milliseconds timeout) {
  // Splits milliseconds into seconds and microseconds: 1500 becomes tv_sec 1 and tv_usec 500000.
  // The limit applies to each receive or send call, and the kernel takes zero as no limit.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Bytes up to and including the first newline, or to the end of input; at most one byte past
// the request limit so an overlong request is told apart.
std::expected<std::string, std::string> read_request_line(int fd) {
  std::string line;
  char buffer[8192];
  while (line.size() <= kMaxControlRequestBytes) {
    // With 65536 bytes held and no newline yet, want is 1, so the line can reach 65537 bytes and
    // no more. That extra byte separates too long from exactly full.
    const std::size_t want = std::min(sizeof buffer, kMaxControlRequestBytes + 1 - line.size());
    // Peeks first, then consumes only through the newline, so bytes sent after the request line
    // stay in the socket. An expired receive timeout surfaces here as an error.
    const ssize_t n = base::retry_on_eintr([&] { return ::recv(fd, buffer, want, MSG_PEEK); });
    if (n < 0) return std::unexpected(base::os_error_text(errno));
    if (n == 0) break;
    const std::string_view got(buffer, static_cast<std::size_t>(n));
    const std::size_t newline = got.find('\n');
    const std::size_t take = newline == std::string_view::npos ? got.size() : newline + 1;
    const ssize_t consumed = base::retry_on_eintr([&] { return ::recv(fd, buffer, take, 0); });
    if (consumed < 0) return std::unexpected(base::os_error_text(errno));
    line.append(buffer, static_cast<std::size_t>(consumed));
    if (newline != std::string_view::npos) break;
  }
  // An overlong line skips the UTF-8 check, since the cut at the limit may split a character; the
  // caller refuses it for its length.
  if (line.size() <= kMaxControlRequestBytes && !base::is_valid_utf8(line)) {
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  }
  return line;
}

// Whether the client has closed its end altogether, not only its writing side as it does once its
// request is sent: one that gave up waiting (its run was stopped by Ctrl-Z and answered only once
// continued) hears no reply, and was told nothing was delivered.
bool client_gone(int fd) {
  pollfd watched{fd, POLLRDHUP, 0};
  // The zero wait looks only at the present state. A client that has merely finished writing
  // raises POLLRDHUP, which wakes the poll but does not count; POLLHUP or POLLERR has to be set.
  return base::retry_on_eintr([&] { return ::poll(&watched, 1, 0); }) == 1 &&
         (watched.revents & (POLLHUP | POLLERR)) != 0;
}

void accept_control_connections(base::UniqueFd listener, std::shared_ptr<StopChannel> stop,
                                std::shared_ptr<LiveTurn> live_turn, ControlSocketTimers timers) {
  // This thread owns the listener and shares ownership of the channel and the live turn, so it may
  // outlive the ControlServer. Connections are served one at a time.
  bool stopping = false;
  while (true) {
    const int fd = base::retry_on_eintr(
        [&] { return ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC); });
    if (fd >= 0) {
      handle_control_connection(fd, *live_turn, timers.connection_timeout);
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) return;
    // The stop was seen on an earlier pass and the queue has been found empty since, so
    // connections queued before the stop have been handled.
    if (stopping) return;
    std::unique_lock lock(stop->mutex);
    // An idle listener looks for new connections once per stop_poll, 25 ms by default. A stop ends
    // the wait early, and the loop then drains the queue once more.
    stop->signal.wait_for(lock, timers.stop_poll, [&] { return stop->stopped; });
    stopping = stop->stopped;
  }
}

}  // namespace

void handle_control_connection(int raw_fd, LiveTurn& live_turn, std::chrono::milliseconds timeout) {
  base::UniqueFd connection(raw_fd);
  if (!same_user_peer(connection.get())) return;
  // Reads have to block for the receive timeout to mean anything; a nonblocking recv would fail
  // whenever the client had not written yet.
  const int flags = ::fcntl(connection.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(connection.get(), F_SETFL, flags & ~O_NONBLOCK);
  set_timeouts(connection.get(), timeout);
  // The duplicate refers to the same open socket and so shares its timeouts. It is made before
  // reading, so a failure here precedes any delivery.
  base::UniqueFd writer(::fcntl(connection.get(), F_DUPFD_CLOEXEC, 0));
  if (!writer) return;

  ControlReply reply;
  auto line = read_request_line(connection.get());
  // The order of these tests matters: length is judged before parsing, so a request cut at the
  // limit does not reach the parser, and the check for a departed client comes last, just before
  // delivery.
  if (!line) {
    reply = InterruptRefused{fmt::format("could not read the control request: {}", line.error()),
                             RefusalReason::NotRunning};
  } else if (line->size() > kMaxControlRequestBytes) {
    reply = InterruptRefused{
        fmt::format("the control request is longer than {} bytes", kMaxControlRequestBytes),
        RefusalReason::Unsupported};
  } else if (auto request = parse_control_request(*line); !request) {
    reply = InterruptRefused{request.error(), RefusalReason::Unsupported};
  } else if (client_gone(connection.get())) {
    // A request its sender gave up on is not carried out.
    return;
  } else {
    reply = live_turn.deliver_interrupt(request->input);
  }
  (void)base::write_all_without_sigpipe(writer.get(), write_control_reply(reply));
}

ControlServer::~ControlServer() {
  stop();
  std::error_code ignored;
  fs::remove(socket_path_, ignored);
}

void ControlServer::stop() {
  if (!stop_) return;
  {
    // The listener is signalled, not joined. A second call only sets the same flag again, so
    // finish() followed by the destructor works.
    std::lock_guard lock(stop_->mutex);
    stop_->stopped = true;
  }
  stop_->signal.notify_all();
}

ControlReport ControlServer::finish() {
  ControlReport report;
  report.socket = socket_path_.string();
  report.mechanism = live_turn_->live_turn_mechanism();
  stop();
  report.interrupts = live_turn_->control_log_snapshot();
  return report;
}

ControlIoResult<std::unique_ptr<ControlServer>> bind_control_socket(const fs::path& given,
                                                                    ControlMechanism mechanism,
                                                                    ControlSocketTimers timers) {
  fs::path path = given;
  const fs::path parent = given.parent_path();
  if (!parent.empty()) {
    if (auto made = base::create_dirs_with_mode(parent, 0700); !made)
      return std::unexpected(ControlIoError::from_fs(made.error()));
    std::error_code ec;
    // Links in the parent are resolved once, so the length check, the lock, the bind and the later
    // removal all use one path that does not depend on the working directory.
    const fs::path canonical = fs::canonical(parent, ec);
    if (ec) return std::unexpected(os_error(ec.value()));
    const fs::path name = given.filename();
    if (name.empty() || name == "." || name == "..") {
      return std::unexpected(
          ControlIoError::of(Kind::InvalidInput, "the control socket path names no file"));
    }
    path = canonical / name;
  }
  // Measured on the resolved path, which can be longer than the given one when a short link leads
  // to a deep folder.
  if (!path.empty() && path.native().size() + 1 > kSunPathLimit) {
    return std::unexpected(ControlIoError::of(
        Kind::InvalidInput, fmt::format("resolving it produced an address of {} bytes, past this "
                                        "platform's {}-byte unix-socket "
                                        "address limit (`sun_path`, terminating NUL included)",
                                        path.native().size() + 1, kSunPathLimit)));
  }
  // Runs for a directory that already existed too, narrowing wider permissions. A bare file name
  // has no parent, so the working directory keeps its mode.
  if (!path.parent_path().empty() && ::chmod(path.parent_path().c_str(), 0700) != 0) {
    return std::unexpected(os_error(errno));
  }
  // Two runs of one session must not both find the socket stale and bind in turn.
  auto bind_lock = base::FileLock::lock_path(fs::path(path.native() + ".lock"),
                                             {.mode = 0600, .no_follow = true});
  // bind_lock stays in scope until the function returns, so the probe, the unlink, the bind and
  // the listen all happen under it.
  if (!bind_lock) return std::unexpected(ControlIoError::from_fs(bind_lock.error()));
  struct stat existing {};
  // lstat sees the entry itself, so a symbolic link with a missing target is still found; the
  // unlink below removes the link, not what it points to.
  if (::lstat(path.c_str(), &existing) == 0) {
    if (someone_listens(path)) {
      return std::unexpected(ControlIoError::of(
          Kind::AddressInUse, "another run is already listening on this session's control socket"));
    }
    if (::unlink(path.c_str()) != 0) return std::unexpected(os_error(errno));
  }
  sockaddr_un sun;
  fill_address(sun, path);
  base::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return std::unexpected(os_error(errno));
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0)
    return std::unexpected(os_error(errno));
  // The bind has created the file, so each failure from here on removes it again. errno is saved
  // first because unlink may overwrite it.
  if (::listen(listener.get(), SOMAXCONN) != 0 || ::chmod(path.c_str(), 0600) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return std::unexpected(os_error(err));
  }
  // The accept loop turns to the stop channel only on EAGAIN. With a blocking listener it would
  // sit in accept and not notice a stop until another client connected.
  const int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return std::unexpected(os_error(err));
  }

  std::unique_ptr<ControlServer> server(new ControlServer());
  server->stop_ = std::make_shared<StopChannel>();
  server->live_turn_ = std::make_shared<LiveTurn>(mechanism);
  server->live_turn_->set_server_interrupt_poster(post_server_interrupt);
  server->socket_path_ = path;
  // Starting a thread can throw system_error, for instance when resources run out; it becomes this
  // function's error result.
  try {
    std::thread(accept_control_connections, std::move(listener), server->stop_, server->live_turn_,
                timers)
        .detach();
  } catch (const std::system_error& error) {
    ::unlink(path.c_str());
    return std::unexpected(os_error(error.code().value()));
  }
  return server;
}

DriverResult<std::unique_ptr<ControlServer>> open_run_control(const fs::path& session_store,
                                                              std::string_view session_name,
                                                              ControlMechanism mechanism,
                                                              ControlSocketTimers timers) {
  const auto named = control_socket_path(session_store, session_name);
  if (!named) {
    return std::unexpected(
        DriverError(driver_errors::SessionDigestFailed{std::string(session_name), named.error()}));
  }
  const ControlSocketPath& socket = *named;
  // Refused before the store directory is created or anything is bound.
  if (!socket.fits) {
    return std::unexpected(
        DriverError(driver_errors::ControlSocketPathTooLong{socket.path.string()}));
  }
  // The session store holds the sessions' records as well as the socket: its user's alone, made
  // so here when the socket comes first.
  if (auto made = base::create_dirs_with_mode(session_store, 0700); !made) {
    return std::unexpected(control_socket_open_error(socket.path.string(), made.error()));
  }
  auto bound = bind_control_socket(socket.path, mechanism, timers);
  if (!bound)
    return std::unexpected(
        control_socket_open_error(socket.path.string(), base::FsError::own(bound.error().text)));
  return std::move(*bound);
}

}  // namespace bridlewick
