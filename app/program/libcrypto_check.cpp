// The look at the system's libcrypto that a verb taking digests makes before it starts.
#include "app/program/libcrypto_check.hpp"

#include <fmt/format.h>

#include "base/crypto/libcrypto_api.hpp"

namespace tessaloom {

AppResult<void> require_libcrypto(std::string_view verb) {
  const auto api = base::libcrypto_api();
  if (api) return {};
  return std::unexpected(AppError::run(
      fmt::format("{}; `tessaloom {}` takes SHA-256 digests through it, so nothing was started",
                  api.error(), verb)));
}

}  // namespace tessaloom
