// The certificates HTTPS fetches trust: the system's bundle or those the environment names.
#include "app/resolve/trust_roots.hpp"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "app/resolve/bio_owner.hpp"
#include "base/error/try.hpp"
#include "base/fs/file_read.hpp"
#include "base/fs/os_error.hpp"

namespace tessaloom {
namespace {

// Decides which certificates a fetch trusts and loads them through libcrypto's PEM reader. The two
// variables are copied once during static initialisation, and `choose_trust_roots` works from such
// a copy, never from the live environment. It reads the named file strictly and the directory's
// files leniently, collecting the certificates of both into one list. If either variable is set,
// the system store is off, so ending with no certificate is an error and not a fallback.
std::optional<std::string> live_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

TrustEnv read_live_trust_env() {
  return TrustEnv{live_variable("SSL_CERT_FILE"), live_variable("SSL_CERT_DIR")};
}

// Initialised before main, while the environment is still the one the program was started with.
const TrustEnv kTrustEnvAtStart = read_live_trust_env();

// Leaves the error queue empty. The code is peeked first because clearing discards it, and the
// fixed text serves a failure that queued nothing.
std::string libcrypto_error_text(const base::LibcryptoApi& crypto) {
  const unsigned long code = crypto.err_peek_last_error();
  crypto.err_clear_error();
  if (code == 0) return "malformed PEM block";
  char buffer[256];
  crypto.err_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

struct DirClose {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

// Meant for use from `main` onwards: the order in which static objects of different source files
// are initialised is not fixed, so an earlier caller could see the copy before it is filled.
const TrustEnv& startup_trust_env() {
  return kTrustEnvAtStart;
}

std::expected<std::vector<std::string>, std::string> load_trust_certificates(
    const std::filesystem::path& path, bool lenient) {
  auto bytes = base::read_file(path);
  if (!bytes) {
    return std::unexpected(
        fmt::format("cannot read {}: {}", base::path_text(path), bytes.error().text));
  }
  std::vector<std::string> certificates;
  if (bytes->empty()) return certificates;
  const auto api = base::libcrypto_api();
  if (!api)
    return std::unexpected(fmt::format("cannot read {}: {}", base::path_text(path), api.error()));
  const base::LibcryptoApi& crypto = **api;
  // The BIO reads straight from `bytes` without copying, so `bytes` must outlive it; being
  // declared later, the BIO is destroyed first.
  BioOwner bio(crypto.bio_new_mem_buf(bytes->data(), static_cast<int>(bytes->size())),
               BioFree{&crypto});
  if (!bio)
    return std::unexpected(fmt::format("cannot read {}: out of memory", base::path_text(path)));
  // An error left in the queue by earlier work could otherwise be taken below for the end or the
  // failure of this file.
  crypto.err_clear_error();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (crypto.pem_read_bio(bio.get(), &name, &header, &data, &length) == 0) {
      // Running out of blocks is also reported as an error, so the reason code separates a normal
      // end from a malformed block. A file with no PEM block at all ends here too, giving an empty
      // list even when strict.
      const unsigned long code = crypto.err_peek_last_error();
      // No further "-----BEGIN" line: the blocks are all read.
      if (code == 0 || ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
        crypto.err_clear_error();
        break;
      }
      const std::string reason = libcrypto_error_text(crypto);
      if (lenient) break;
      return std::unexpected(
          fmt::format("cannot read a certificate from {}: {}", base::path_text(path), reason));
    }
    if (std::string_view(name) == "CERTIFICATE") {
      certificates.emplace_back(reinterpret_cast<const char*>(data),
                                static_cast<std::size_t>(length));
    }
    // Each successful read hands over three buffers that libcrypto allocated, so they go back to
    // its own deallocator, after the DER bytes were copied.
    crypto.crypto_free(name, __FILE__, __LINE__);
    crypto.crypto_free(header, __FILE__, __LINE__);
    crypto.crypto_free(data, __FILE__, __LINE__);
  }
  return certificates;
}

std::expected<TrustRoots, std::string> choose_trust_roots(const TrustEnv& env) {
  if (!env.cert_file && !env.cert_dir) return TrustRoots{};
  TrustRoots roots{.system_store = false, .certificates = {}};
  std::vector<std::string> files;
  if (env.cert_file) {
    auto certs = BASE_TRY(load_trust_certificates(*env.cert_file, false));
    for (auto& cert : certs) roots.certificates.push_back(std::move(cert));
    files.push_back(*env.cert_file);
  }
  if (env.cert_dir) {
    const std::string& dir = *env.cert_dir;
    // `opendir` takes a C string and would stop at the NUL, listing a different, shorter path.
    if (dir.find('\0') != std::string::npos) {
      return std::unexpected(
          fmt::format("cannot read SSL_CERT_DIR {}: {}", dir, base::kNulInPathText));
    }
    std::unique_ptr<DIR, DirClose> listing(::opendir(dir.c_str()));
    if (!listing) {
      return std::unexpected(
          fmt::format("cannot read SSL_CERT_DIR {}: {}", dir, base::os_error_text(errno)));
    }
    std::vector<std::filesystem::path> kept;
    for (;;) {
      // `readdir` returns null both at the end and on an error, and only `errno` tells them apart.
      // It is reset on every turn because the `stat` below may have set it.
      errno = 0;
      const dirent* entry = ::readdir(listing.get());
      if (entry == nullptr) {
        if (errno != 0) {
          return std::unexpected(fmt::format("cannot read an entry of SSL_CERT_DIR {}: {}", dir,
                                             base::os_error_text(errno)));
        }
        break;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      std::filesystem::path path = std::filesystem::path(dir) / std::string(name);
      struct stat st {};
      // `stat` follows symbolic links, so a link to a regular file counts, while a dangling one is
      // skipped.
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      kept.push_back(std::move(path));
    }
    // `readdir` promises no order; sorting makes the certificate list and the file names in the
    // error repeatable.
    std::sort(kept.begin(), kept.end());
    for (const auto& path : kept) {
      // Lenient covers malformed blocks only: a file that cannot be read still fails the whole
      // choice.
      auto certs = BASE_TRY(load_trust_certificates(path, true));
      for (auto& cert : certs) roots.certificates.push_back(std::move(cert));
      files.push_back(base::path_text(path));
    }
  }
  if (roots.certificates.empty()) {
    std::string named;
    for (const auto& file : files) {
      if (!named.empty()) named += ", ";
      named += file;
    }
    return std::unexpected(fmt::format(
        "SSL_CERT_FILE/SSL_CERT_DIR named {} but no certificate could be read from it, so there "
        "is nothing to trust",
        named));
  }
  return roots;
}

}  // namespace tessaloom
