// The scripted loopback HTTP server of the driver's tests.
#include "driver/testing/loopback_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "base/fs/fd_io.hpp"
#include "base/proc/child_process.hpp"

namespace bridlewick::testing {

// Content-Length is computed from the body's byte count; the reason phrase is a fixed X whatever
// the status.
ScriptedAnswer json_answer(int status, const std::string& body) {
  return ScriptedAnswer{"HTTP/1.1 " + std::to_string(status) +
                        " X\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body};
}

LoopbackHttpServer::LoopbackHttpServer(Handler handler, std::optional<std::string> unix_path)
    : handler_(std::move(handler)), unix_path_(std::move(unix_path)) {
  if (unix_path_) {
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::memcpy(sun.sun_path, unix_path_->data(), unix_path_->size());
    ::unlink(unix_path_->c_str());
    (void)::bind(listener_.get(), reinterpret_cast<sockaddr*>(&sun), sizeof sun);
  } else {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(listener_.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    // The port was left 0 for the kernel to choose, so the real one is read back for address() to
    // report.
    socklen_t length = sizeof sin;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&sin), &length);
    port_ = ntohs(sin.sin_port);
  }
  ::listen(listener_.get(), 64);
  // Started last, because serve() uses the listener at once.
  acceptor_ = std::thread([this] { serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  stop();
}

void LoopbackHttpServer::stop() {
  // The exchange lets a stop() call be followed by the destructor without joining the threads
  // twice.
  if (stopping_.exchange(true)) return;
  // The acceptor ends first, so no connection thread can be added after the swap below.
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // The threads are taken out under the lock but joined outside it: answer() locks the same
    // mutex to record its request, and joining while holding it could deadlock.
    threads.swap(connections_);
  }
  for (auto& thread : threads) thread.join();
  if (unix_path_) ::unlink(unix_path_->c_str());
}

ServerAddress LoopbackHttpServer::address() const {
  if (unix_path_) return UnixSocketAddress{*unix_path_};
  return TcpAddress{port_};
}

std::vector<ReceivedRequest> LoopbackHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void LoopbackHttpServer::serve() {
  while (!stopping_) {
    pollfd ready{listener_.get(), POLLIN, 0};
    // The 20 ms limit brings the loop back to check stopping_ even when no client connects.
    if (::poll(&ready, 1, 20) <= 0) continue;
    base::UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) continue;
    std::lock_guard lock(mutex_);
    // The descriptor's ownership moves to the new thread, where the UniqueFd parameter of answer()
    // takes it over.
    connections_.emplace_back([this, fd = connection.release()] { answer(base::UniqueFd(fd)); });
  }
}

void LoopbackHttpServer::answer(base::UniqueFd connection) {
  std::string received;
  char buffer[4096];
  ReceivedRequest request;
  while (true) {
    const std::size_t end = received.find("\r\n\r\n");
    if (end != std::string::npos) {
      request.head = received.substr(0, end + 4);
      std::size_t length = 0;
      const std::size_t at = request.head.find("Content-Length: ");
      if (at != std::string::npos) length = std::stoul(request.head.substr(at + 16));
      // With the blank line found at 100 and a Content-Length of 5, the request is complete at 109
      // bytes: 104 of head and 5 of body. Without that header the length is 0.
      if (received.size() >= end + 4 + length) {
        request.body = received.substr(end + 4, length);
        break;
      }
    }
    pollfd ready{connection.get(), POLLIN, 0};
    if (::poll(&ready, 1, 20) <= 0) {
      if (stopping_) return;
      continue;
    }
    const ssize_t n = ::read(connection.get(), buffer, sizeof buffer);
    if (n <= 0) return;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  const std::size_t first_space = request.head.find(' ');
  request.method = request.head.substr(0, first_space);
  // For "GET /v1/x HTTP/1.1" the spaces are at 3 and 9, so the path is the 9 - 3 - 1 = 5
  // characters from index 4.
  request.path = request.head.substr(first_space + 1,
                                     request.head.find(' ', first_space + 1) - first_space - 1);
  {
    std::lock_guard lock(mutex_);
    // Recorded before the handler runs, so a client that has its answer will find its request in
    // requests().
    requests_.push_back(request);
  }
  // Runs on the connection's own thread without the lock, so handlers for several clients can
  // overlap.
  ScriptedAnswer reply = handler_(request);
  if (reply.byte_at_a_time) {
    for (char c : reply.bytes) {
      if (!base::write_all_without_sigpipe(connection.get(), std::string_view(&c, 1))) return;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  } else {
    (void)base::write_all_without_sigpipe(connection.get(), reply.bytes);
  }
  // The stream function gets stopping_ so that it can end early; stop() waits for this thread
  // until it returns.
  if (reply.stream) reply.stream(connection.get(), stopping_);
}

}  // namespace bridlewick::testing
