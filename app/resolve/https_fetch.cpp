// Fetching a reference over HTTPS: libcurl loaded on demand, so a run that reads only local files
// starts without it.
#include "app/resolve/https_fetch.hpp"

#include <openssl/bio.h>
#include <sys/socket.h>

#include <memory>

#include <fmt/format.h>

#include "app/resolve/bio_owner.hpp"
#include "base/net/curl_api.hpp"

namespace tessaloom {
namespace {

// Deleter for the easy handle. It keeps the function table the handle came from, since libcurl is
// loaded at run time and cannot be called by linked name. `unique_ptr` skips the deleter for a
// null handle.
struct CurlFree {
  const base::CurlApi* api;
  void operator()(CURL* curl) const { api->easy_cleanup(curl); }
};

// What `on_body` collects across calls. `bytes` never grows past `max_bytes`, which keeps the
// subtraction there from wrapping, and `over` records that more data arrived than fitted.
struct Body {
  std::string bytes;
  std::size_t max_bytes = 0;
  bool over = false;
};

// libcurl calls this for each chunk and treats a return other than the chunk's size as a write
// error. With a ceiling of 10 and 8 bytes held, a chunk of 5 adds 2, sets `over` and stops the
// transfer; a chunk of 2 fits exactly and does not.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t n = size * count;
  const std::size_t room = body->max_bytes - body->bytes.size();
  if (n > room) {
    body->bytes.append(data, room);
    body->over = true;
    return 0;  // ends the transfer: nothing past the ceiling is wanted
  }
  body->bytes.append(data, n);
  return n;
}

// Every socket close-on-exec, so no child ever inherits a connection.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The collected DER certificates as one PEM text, which the client takes as its only CA list.
std::expected<std::string, std::string> pem_bundle(const std::vector<std::string>& certificates) {
  const auto api = base::libcrypto_api();
  if (!api) return std::unexpected(api.error());
  const base::LibcryptoApi& crypto = **api;
  BioOwner bio(crypto.bio_new(crypto.bio_s_mem()), BioFree{&crypto});
  if (!bio) return std::unexpected(std::string("out of memory"));
  for (const auto& der : certificates) {
    // This wraps the DER bytes in base64 between PEM markers without parsing them. Successive
    // calls append, so the BIO ends up holding all the certificates in sequence.
    if (crypto.pem_write_bio(bio.get(), "CERTIFICATE", "",
                             reinterpret_cast<const unsigned char*>(der.data()),
                             static_cast<long>(der.size())) <= 0) {
      return std::unexpected(std::string("cannot encode a trusted certificate"));
    }
  }
  char* data = nullptr;
  // BIO_get_mem_data is a macro over BIO_ctrl, which is the entry point the library exports.
  const long length = crypto.bio_ctrl(bio.get(), BIO_CTRL_INFO, 0, &data);
  // `data` points into memory the BIO owns, so the text is copied before `bio` is freed on return.
  return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

std::expected<std::string, FetchFailure> https_get(std::string_view url, const TrustRoots& roots,
                                                   const FetchSettings& settings,
                                                   std::size_t max_bytes) {
  using Stage = FetchFailure::Stage;
  const auto api = base::curl_api();
  if (!api) return std::unexpected(FetchFailure{Stage::request, api.error()});
  const base::CurlApi& curl_lib = **api;
  std::unique_ptr<CURL, CurlFree> curl(curl_lib.easy_init(), CurlFree{*api});
  if (!curl) return std::unexpected(FetchFailure{Stage::request, "cannot start the HTTPS client"});
  CURL* c = curl.get();
  char error[CURL_ERROR_SIZE] = {};
  // libcurl needs a terminated string, which a `string_view` does not promise.
  const std::string url_text(url);
  Body body{.bytes = {}, .max_bytes = max_bytes, .over = false};
  // Declared outside the block below because the blob is passed without copying: these bytes must
  // still exist while `easy_perform` runs.
  std::string bundle;
  curl_lib.easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_lib.easy_setopt(c, CURLOPT_URL, url_text.c_str());
  curl_lib.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_lib.easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_lib.easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_lib.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(settings.connect_timeout.count()));
  // Gives up on a transfer that stays below 1 byte per second for `low_speed_time`. No limit is
  // set on the total duration, so a slow but steady download may finish.
  curl_lib.easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_lib.easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                       static_cast<long>(settings.low_speed_time.count()));
  // The peer check requires a chain to a trusted root; the value 2 also requires the certificate
  // to match the URL's host.
  curl_lib.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_lib.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!roots.system_store) {
    auto pem = pem_bundle(roots.certificates);
    if (!pem) return std::unexpected(FetchFailure{Stage::request, std::move(pem.error())});
    bundle = std::move(*pem);
    curl_blob blob{bundle.data(), bundle.size(), CURL_BLOB_NOCOPY};
    // Exactly the named certificates: neither the built-in CA file nor the CA directory.
    curl_lib.easy_setopt(c, CURLOPT_CAINFO, nullptr);
    curl_lib.easy_setopt(c, CURLOPT_CAPATH, nullptr);
    curl_lib.easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  }
  const CURLcode code = curl_lib.easy_perform(c);
  // Reaching the ceiling is a success here: the caller gets the first `max_bytes` bytes. Any other
  // write error is still a failure.
  const bool cut_at_ceiling = code == CURLE_WRITE_ERROR && body.over;
  if (code != CURLE_OK && !cut_at_ceiling) {
    // libcurl does not fill the buffer for every error, hence the fallback to its general text for
    // the code.
    std::string text = error[0] != '\0' ? std::string(error) : curl_lib.easy_strerror(code);
    const bool during_body =
        code == CURLE_RECV_ERROR || code == CURLE_PARTIAL_FILE || code == CURLE_OPERATION_TIMEDOUT;
    // A timeout before the first body byte counts as `Stage::request`, and the same timeout after
    // some bytes as `Stage::body`.
    const Stage stage = during_body && !body.bytes.empty() ? Stage::body : Stage::request;
    return std::unexpected(FetchFailure{stage, std::move(text)});
  }
  long status = 0;
  curl_lib.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Redirects are not followed, as libcurl does so only on request, so a 301 fails here. A body
  // cut at the ceiling passes through this check too.
  if (status < 200 || status > 299) {
    return std::unexpected(
        FetchFailure{Stage::request, fmt::format("the server answered HTTP status {}", status)});
  }
  // The explicit move is needed because a member of a local is not moved implicitly on return.
  return std::move(body.bytes);
}

}  // namespace tessaloom
