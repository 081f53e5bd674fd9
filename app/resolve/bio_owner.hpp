#pragma once

// Owning an OpenSSL BIO.

#include <openssl/bio.h>

#include <memory>

namespace tessaloom {

// Frees the BIO it is handed; the deleter of `BioOwner`.
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// A BIO that is freed however the code holding it returns.
using BioOwner = std::unique_ptr<BIO, BioFree>;

}  // namespace tessaloom
