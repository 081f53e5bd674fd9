#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_fwd.hpp"

namespace tessaloom {

// What was read for one reference: where from, its SHA-256 digest (64 lower-case hex digits)
// and its size. Records order by origin, then digest, then size.
struct ResolvedRef {
  std::string origin;
  std::string sha256;
  std::uint64_t bytes = 0;

  friend auto operator<=>(const ResolvedRef&, const ResolvedRef&) = default;
  friend bool operator==(const ResolvedRef&, const ResolvedRef&) = default;
};

// The record of `bytes` read from `origin`, or why its digest could not be taken (naming the
// origin and libcrypto's cause).
std::expected<ResolvedRef, std::string> make_resolved_ref(std::string origin,
                                                          std::string_view bytes);

// The record as a JSON object with the keys `origin`, `sha256`, `bytes` in that order.
base::Json resolved_ref_json(const ResolvedRef& ref);

// One resolved document: what was read, its text (always valid UTF-8), and for a local file the
// directory of the path that was read ("" for a bare file name); absent for a remote document.
struct ResolvedDoc {
  ResolvedRef resolved;
  std::string content;
  std::optional<std::string> dir;
};

}  // namespace tessaloom
