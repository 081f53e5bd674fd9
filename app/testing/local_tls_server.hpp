#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace tessaloom::testing {

// A certificate authority made by the test itself: an EC key and a self-signed CA certificate,
// and server certificates for 127.0.0.1 issued by it. Nothing touches the system's store.
class TestCa {
 public:
  explicit TestCa(std::string common_name = "tessaloom test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // The CA certificate as PEM.
  std::string certificate_pem() const;
  // A private key and a certificate for IP 127.0.0.1 signed by this CA, both PEM.
  std::pair<std::string, std::string> issue_localhost() const;

 private:
  struct Impl;
  Impl* impl_;
};

// What the server does with each connection.
enum class ServerMode {
  answer,      // TLS, read the request, send the response
  silent_tls,  // TLS handshake, read the request, then say nothing until stopped
  silent_tcp,  // accept the connection and never start TLS
};

// An HTTPS server on 127.0.0.1 on a free port, serving one connection at a time on its own
// thread until destroyed.
class LocalTlsServer {
 public:
  LocalTlsServer(const TestCa& ca, ServerMode mode, int status = 200, std::string body = {});
  ~LocalTlsServer();
  LocalTlsServer(const LocalTlsServer&) = delete;
  LocalTlsServer& operator=(const LocalTlsServer&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:{port}" followed by `path`.
  std::string url(std::string_view path = "/") const;
  // The request head of the last connection served.
  std::string last_request() const;
  int connections() const { return connections_.load(); }

 private:
  void serve();

  struct Impl;
  Impl* impl_;
  ServerMode mode_;
  int status_;
  std::string body_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::string last_request_;
  std::thread thread_;
};

}  // namespace tessaloom::testing
