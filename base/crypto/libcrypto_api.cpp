/*
 * Binds libcrypto's functions at run time into a table of typed pointers. The compiler first
 * checks the slots against OpenSSL's headers; open_libcrypto then opens the library, fills a local
 * table name by name and hands it out only if no name was missing. libcrypto_api runs this on its
 * first call and keeps the outcome, good or bad, in a static that its callers' pointers lead into.
 */
#include "base/crypto/libcrypto_api.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <type_traits>

#include "base/dl/shared_library.hpp"

namespace base {
namespace {

// The soname of the OpenSSL 3 series, whose ABI the headers we compile against describe.
constexpr const char* kLibrary = "libcrypto.so.3";

// A slot whose type drifts from the header's declaration would call with the wrong arguments.
static_assert(std::is_same_v<decltype(LibcryptoApi::evp_digest), decltype(&::EVP_Digest)>);
static_assert(std::is_same_v<decltype(LibcryptoApi::evp_sha256), decltype(&::EVP_sha256)>);
static_assert(std::is_same_v<decltype(LibcryptoApi::bio_new), decltype(&::BIO_new)>);
static_assert(std::is_same_v<decltype(LibcryptoApi::bio_s_mem), decltype(&::BIO_s_mem)>);
static_assert(
    std::is_same_v<decltype(LibcryptoApi::bio_new_mem_buf), decltype(&::BIO_new_mem_buf)>);
static_assert(std::is_same_v<decltype(LibcryptoApi::bio_free), decltype(&::BIO_free)>);
static_assert(std::is_same_v<decltype(LibcryptoApi::bio_ctrl), decltype(&::BIO_ctrl)>);
static_assert(std::is_same_v<decltype(LibcryptoApi::pem_read_bio), decltype(&::PEM_read_bio)>);
static_assert(std::is_same_v<decltype(LibcryptoApi::pem_write_bio), decltype(&::PEM_write_bio)>);
static_assert(
    std::is_same_v<decltype(LibcryptoApi::err_peek_last_error), decltype(&::ERR_peek_last_error)>);
static_assert(
    std::is_same_v<decltype(LibcryptoApi::err_clear_error), decltype(&::ERR_clear_error)>);
static_assert(
    std::is_same_v<decltype(LibcryptoApi::err_error_string_n), decltype(&::ERR_error_string_n)>);
static_assert(std::is_same_v<decltype(LibcryptoApi::crypto_free), decltype(&::CRYPTO_free)>);

std::expected<LibcryptoApi, std::string> open_libcrypto() {
  // SharedLibrary does not close its handle on destruction, so the pointers copied into `api`
  // outlive this local.
  const auto library = SharedLibrary::open(kLibrary);
  if (!library) return std::unexpected(library.error());
  LibcryptoApi api{};
  // A missing name does not stop the binding: its slot turns null and the rest are still tried.
  // The check after the last one must stay ahead of the return, since try_sha256 calls its slots
  // without testing them for null.
  EntryPoints need(*library);
  need("EVP_Digest", api.evp_digest);
  need("EVP_sha256", api.evp_sha256);
  need("BIO_new", api.bio_new);
  need("BIO_s_mem", api.bio_s_mem);
  need("BIO_new_mem_buf", api.bio_new_mem_buf);
  need("BIO_free", api.bio_free);
  need("BIO_ctrl", api.bio_ctrl);
  need("PEM_read_bio", api.pem_read_bio);
  need("PEM_write_bio", api.pem_write_bio);
  need("ERR_peek_last_error", api.err_peek_last_error);
  need("ERR_clear_error", api.err_clear_error);
  need("ERR_error_string_n", api.err_error_string_n);
  need("CRYPTO_free", api.crypto_free);
  if (auto lacking = need.error("OpenSSL 3's libcrypto")) return std::unexpected(*lacking);
  return api;
}

}  // namespace

std::expected<const LibcryptoApi*, std::string> libcrypto_api() {
  // Initialising a local static is thread-safe, so concurrent first callers share one load. A
  // failed load is kept too and not tried again.
  static const std::expected<LibcryptoApi, std::string> loaded = open_libcrypto();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace base
