#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "app/resolve/ref_cache.hpp"

namespace tessaloom {

// Why a fetch produced no body: the request failed (connection, TLS, status), or the body could
// not be read. Texts are the client's.
struct FetchFailure {
  enum class Stage { request, body } stage;
  std::string text;
};

// The body of an HTTPS GET for `url`, read up to `max_bytes` bytes; a longer body comes back
// cut at `max_bytes`, so the caller can tell it went over by its size.
std::expected<std::string, FetchFailure> https_get(std::string_view url, const TrustRoots& roots,
                                                   const FetchSettings& settings,
                                                   std::size_t max_bytes);

}  // namespace tessaloom
