// libcurl opened on first use (dlopen), so that a program start does not load the HTTPS stack.
#include "base/net/curl_api.hpp"

#include "base/dl/shared_library.hpp"

namespace base {
namespace {

// Fills a table of libcurl function pointers by symbol name and initialises the library; the
// outcome, table or error text, is kept for every later caller.
constexpr const char* kLibrary = "libcurl.so.4";

std::expected<CurlApi, std::string> open_curl() {
  const auto library = SharedLibrary::open(kLibrary);
  if (!library) return std::unexpected(library.error());
  CurlApi api{};
  EntryPoints need(*library);
  need("curl_global_init", api.global_init);
  need("curl_easy_init", api.easy_init);
  need("curl_easy_setopt", api.easy_setopt);
  need("curl_easy_perform", api.easy_perform);
  need("curl_easy_getinfo", api.easy_getinfo);
  need("curl_easy_cleanup", api.easy_cleanup);
  need("curl_easy_strerror", api.easy_strerror);
  // Checked before the first call through the table, which needs its entry point resolved.
  if (auto lacking = need.error("libcurl's HTTPS client")) return std::unexpected(*lacking);
  if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    return std::unexpected(std::string("cannot initialise the HTTPS client"));
  }
  return api;
}

}  // namespace

std::expected<const CurlApi*, std::string> curl_api() {
  // A local static is initialised by one thread while others wait, so global initialisation runs
  // once; a failure is kept too and never retried.
  static const std::expected<CurlApi, std::string> loaded = open_curl();
  if (!loaded) return std::unexpected(loaded.error());
  // Points into the static, so callers share it and must not free it.
  return &*loaded;
}

}  // namespace base
