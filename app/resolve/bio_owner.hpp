#pragma once

// Owning a libcrypto BIO.

#include <memory>

#include "base/crypto/libcrypto_api.hpp"

namespace tessaloom {

// Frees the BIO it is handed through the library that made it; the deleter of `BioOwner`.
struct BioFree {
  const base::LibcryptoApi* crypto = nullptr;
  void operator()(BIO* bio) const { crypto->bio_free(bio); }
};

// A BIO that is freed however the code holding it returns.
using BioOwner = std::unique_ptr<BIO, BioFree>;

}  // namespace tessaloom
