// libcurl opened on first use (dlopen), so that a program start does not load the HTTPS stack.
#include "base/net/curl_api.hpp"

#include "base/dl/shared_library.hpp"

namespace base {
namespace {

constexpr const char* kLibrary = "libcurl.so.4";

std::expected<CurlApi, std::string> open_curl() {
  const auto library = SharedLibrary::open(kLibrary, "the HTTPS client");
  if (!library) return std::unexpected(library.error());
  CurlApi api{};
  const bool all = library->bind("curl_global_init", api.global_init) &&
                   library->bind("curl_easy_init", api.easy_init) &&
                   library->bind("curl_easy_setopt", api.easy_setopt) &&
                   library->bind("curl_easy_perform", api.easy_perform) &&
                   library->bind("curl_easy_getinfo", api.easy_getinfo) &&
                   library->bind("curl_easy_cleanup", api.easy_cleanup) &&
                   library->bind("curl_easy_strerror", api.easy_strerror);
  if (!all)
    return std::unexpected(std::string("the HTTPS client ") + kLibrary + " lacks an entry point");
  if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    return std::unexpected(std::string("cannot initialise the HTTPS client"));
  }
  return api;
}

}  // namespace

std::expected<const CurlApi*, std::string> curl_api() {
  static const std::expected<CurlApi, std::string> loaded = open_curl();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace base
