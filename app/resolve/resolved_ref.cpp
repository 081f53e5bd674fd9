// What the record keeps of one reference read: its origin, its SHA-256 digest and its size.
#include "app/resolve/resolved_ref.hpp"

#include <fmt/format.h>

#include "base/crypto/sha256.hpp"
#include "base/json/json.hpp"

namespace tessaloom {

std::expected<ResolvedRef, std::string> make_resolved_ref(std::string origin,
                                                          std::string_view bytes) {
  auto digest = base::try_sha256_hex(bytes);
  if (!digest) {
    return std::unexpected(fmt::format("cannot take the digest of {} for the run's record: {}",
                                       origin, digest.error()));
  }
  return ResolvedRef{std::move(origin), std::move(*digest),
                     static_cast<std::uint64_t>(bytes.size())};
}

base::Json resolved_ref_json(const ResolvedRef& ref) {
  base::Json out = base::Json::object();
  out["origin"] = ref.origin;
  out["sha256"] = ref.sha256;
  out["bytes"] = ref.bytes;
  return out;
}

}  // namespace tessaloom
