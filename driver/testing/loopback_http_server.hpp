#pragma once

// A scripted HTTP server on 127.0.0.1 or a unix socket for the driver's tests: each
// connection's request is read and recorded, then the handler's answer is written as given,
// however malformed (two Content-Lengths, broken chunks, a head one byte at a time, a close
// before the head), or streamed by a callback until the server stops.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/unique_fd.hpp"
#include "driver/domain/control/server_address.hpp"

namespace bridlewick::testing {

struct ReceivedRequest {
  std::string method;
  std::string path;
  std::string head;
  std::string body;
};

struct ScriptedAnswer {
  std::string bytes;
  bool byte_at_a_time = false;
  // After `bytes`, the stream keeps writing through this until it returns or the server stops.
  std::function<void(int fd, const std::atomic<bool>& stopping)> stream;
};

// A complete answer with a Content-Length.
ScriptedAnswer json_answer(int status, const std::string& body);

class LoopbackHttpServer {
 public:
  using Handler = std::function<ScriptedAnswer(const ReceivedRequest&)>;

  // TCP on an ephemeral loopback port, or a unix socket at `unix_path`.
  explicit LoopbackHttpServer(Handler handler, std::optional<std::string> unix_path = std::nullopt);
  ~LoopbackHttpServer();

  ServerAddress address() const;
  std::vector<ReceivedRequest> requests() const;
  void stop();

 private:
  void serve();
  void answer(base::UniqueFd connection);

  Handler handler_;
  base::UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::optional<std::string> unix_path_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<ReceivedRequest> requests_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace bridlewick::testing
