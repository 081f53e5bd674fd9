#pragma once

// The system's libcrypto, opened on first use: its security updates reach the programs with
// the system's own, only one copy of it is ever in a process (the HTTPS client brings the same
// one), and a verb that never hashes or fetches does not load and relocate it at start.

#include <openssl/types.h>

#include <cstddef>
#include <expected>
#include <string>

// Declared by <openssl/bio.h>, which the users of the table need not include; a matching
// typedef may be repeated.
typedef struct bio_method_st BIO_METHOD;

namespace base {

// The entry points the programs use, with the library's own signatures (checked against its
// headers where they are bound).
struct LibcryptoApi {
  int (*evp_digest)(const void* data, std::size_t count, unsigned char* md, unsigned int* size,
                    const EVP_MD* type, ENGINE* impl);
  const EVP_MD* (*evp_sha256)();
  BIO* (*bio_new)(const BIO_METHOD* type);
  const BIO_METHOD* (*bio_s_mem)();
  BIO* (*bio_new_mem_buf)(const void* buf, int len);
  int (*bio_free)(BIO* bio);
  long (*bio_ctrl)(BIO* bio, int cmd, long larg, void* parg);
  int (*pem_read_bio)(BIO* bio, char** name, char** header, unsigned char** data, long* len);
  int (*pem_write_bio)(BIO* bio, const char* name, const char* hdr, const unsigned char* data,
                       long len);
  unsigned long (*err_peek_last_error)();
  void (*err_clear_error)();
  void (*err_error_string_n)(unsigned long e, char* buf, std::size_t len);
  void (*crypto_free)(void* ptr, const char* file, int line);
};

// Loaded once per process and kept: once it loaded, it stays loaded. The error, the same at every
// call, names the library and why it could not be used ("cannot load libcrypto.so.3: ..."): not
// there, not loadable, or a library of that name that lacks an entry point. A command that needs
// it looks first, before it starts work that a digest taken later depends on.
std::expected<const LibcryptoApi*, std::string> libcrypto_api();

}  // namespace base
