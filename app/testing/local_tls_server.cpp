// A TLS server on 127.0.0.1 for the HTTPS fetch tests, with a throwaway certificate authority.
#include "app/testing/local_tls_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <fmt/format.h>

namespace tessaloom::testing {
namespace {

// The caller owns the key and must free it.
EVP_PKEY* new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) throw std::runtime_error("cannot generate a test key");
  return key;
}

// The issuer and the certificate go into the context because some values are computed from them:
// "hash" for the subject key identifier needs the certificate's public key, so the key must be set
// first.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("cannot build a certificate extension");
  // The certificate stores its own copy and -1 appends it at the end, so the extension made here
  // still has to be freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Gives an unsigned certificate owned by the caller, who still has to set the issuer, add the
// extensions and sign it, in that order.
X509* new_cert(EVP_PKEY* key, const char* cn, long serial) {
  X509* cert = X509_new();
  // X.509 versions are numbered from zero, so 2 means version 3, the one that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from one hour ago until one day from now, so a clock that runs slightly behind still
  // accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  return cert;
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // The data pointer refers to memory the BIO owns, so the text is copied before the BIO is freed.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // With no cipher and no passphrase the key is written unencrypted, so the server can load it
  // without a prompt.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

struct TestCa::Impl {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

TestCa::TestCa(std::string common_name) : impl_(new Impl) {
  impl_->key = new_key();
  impl_->cert = new_cert(impl_->key, common_name.c_str(), 1);
  // Issuer and subject are the same name, which together with signing by its own key makes this a
  // self-signed root.
  X509_set_issuer_name(impl_->cert, X509_get_subject_name(impl_->cert));
  add_extension(impl_->cert, impl_->cert, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(impl_->cert, impl_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(impl_->cert, impl_->cert, NID_subject_key_identifier, "hash");
  // The signature covers the names and the extensions, so signing has to come after all of them.
  X509_sign(impl_->cert, impl_->key, EVP_sha256());
}

TestCa::~TestCa() {
  X509_free(impl_->cert);
  EVP_PKEY_free(impl_->key);
  delete impl_;
}

std::string TestCa::certificate_pem() const {
  return pem_of(impl_->cert);
}

std::pair<std::string, std::string> TestCa::issue_localhost() const {
  // Shared by all TestCa objects and atomic, so certificates get the serials 100, 101 and so on
  // without repeats, even across threads.
  static std::atomic<long> serial{100};
  EVP_PKEY* key = new_key();
  X509* cert = new_cert(key, "127.0.0.1", serial++);
  X509_set_issuer_name(cert, X509_get_subject_name(impl_->cert));
  add_extension(cert, impl_->cert, NID_basic_constraints, "critical,CA:FALSE");
  // Clients match an IP address in a URL against the IP entries of this extension, so the common
  // name alone cannot be relied on.
  add_extension(cert, impl_->cert, NID_subject_alt_name, "IP:127.0.0.1");
  add_extension(cert, impl_->cert, NID_ext_key_usage, "serverAuth");
  X509_sign(cert, impl_->key, EVP_sha256());
  auto out = std::pair{pem_of(key), pem_of(cert)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

struct LocalTlsServer::Impl {
  SSL_CTX* ctx = nullptr;
};

LocalTlsServer::LocalTlsServer(const TestCa& ca, ServerMode mode, int status, std::string body)
    : impl_(new Impl), mode_(mode), status_(status), body_(std::move(body)) {
  // A client that stops reading mid-body must not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  const auto [key_pem, cert_pem] = ca.issue_localhost();
  impl_->ctx = SSL_CTX_new(TLS_server_method());
  BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  BIO* cb = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  SSL_CTX_use_certificate(impl_->ctx, cert);
  SSL_CTX_use_PrivateKey(impl_->ctx, key);
  // The context holds its own references to the certificate and the key, so the local ones are
  // released here.
  X509_free(cert);
  EVP_PKEY_free(key);

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one it chose.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 8) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
  // Started last because serve uses the context, the listening socket and the pipe. The socket is
  // already listening, so a client can connect as soon as the constructor returns.
  thread_ = std::thread([this] { serve(); });
}

LocalTlsServer::~LocalTlsServer() {
  // The byte wakes serve from its main poll or from wait_for_stop. The thread is joined before the
  // descriptors and the context it uses are released.
  const char byte = 'x';
  (void)!::write(stop_pipe_[1], &byte, 1);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
  SSL_CTX_free(impl_->ctx);
  delete impl_;
}

std::string LocalTlsServer::url(std::string_view path) const {
  return fmt::format("https://127.0.0.1:{}{}", port_, path);
}

std::string LocalTlsServer::last_request() const {
  std::lock_guard lock(mutex_);
  return last_request_;
}

// Finishes one connection before accepting the next; others wait in the listen backlog. The silent
// modes hold their first connection until the stop and then end the thread. Nothing reads the stop
// byte, so the pipe stays readable for every later poll.
void LocalTlsServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before accepting, so a connection still waiting at the stop is not served.
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted before any TLS, so connections whose handshake fails are included.
    ++connections_;
    const auto wait_for_stop = [&] {
      pollfd stop{stop_pipe_[0], POLLIN, 0};
      ::poll(&stop, 1, -1);
    };
    if (mode_ == ServerMode::silent_tcp) {
      wait_for_stop();
      ::close(fd);
      return;
    }
    SSL* ssl = SSL_new(impl_->ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string request;
      char buffer[4096];
      // Searches all the text so far, so a blank line split between two reads is still found. If
      // the client closes early, the part received is kept.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        // Stored before the response is sent, so a client that has its answer can already read the
        // request through last_request.
        last_request_ = request;
      }
      if (mode_ == ServerMode::silent_tls) {
        wait_for_stop();
        SSL_free(ssl);
        ::close(fd);
        return;
      }
      std::string response =
          fmt::format("HTTP/1.1 {} Test\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                      status_, body_.size());
      response += body_;
      std::size_t sent = 0;
      while (sent < response.size()) {
        // Offers at most 65536 bytes per call: a response of 100000 bytes goes out as 65536 and
        // then 34464. A failed write ends the loop.
        const int n =
            SSL_write(ssl, response.data() + sent,
                      static_cast<int>(std::min<std::size_t>(response.size() - sent, 65536)));
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      SSL_shutdown(ssl);
    }
    // OpenSSL keeps errors in a queue per thread, and this thread serves every connection, so
    // leftovers must not reach the next one.
    ERR_clear_error();
    // SSL_set_fd does not hand over ownership of the descriptor, so it is closed separately.
    SSL_free(ssl);
    ::close(fd);
  }
}

}  // namespace tessaloom::testing
