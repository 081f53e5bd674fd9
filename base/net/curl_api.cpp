// libcurl opened on first use (dlopen), so that a program start does not load the HTTPS stack.
#include "base/net/curl_api.hpp"

#include <dlfcn.h>

#include <mutex>

namespace base {
namespace {

constexpr const char* kLibrary = "libcurl.so.4";

template <typename Fn>
bool bind(void* handle, const char* name, Fn& slot) {
  slot = reinterpret_cast<Fn>(dlsym(handle, name));
  return slot != nullptr;
}

std::expected<CurlApi, std::string> open_curl() {
  void* handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return std::unexpected(std::string("cannot load the HTTPS client ") + kLibrary + ": " +
                           (why != nullptr ? why : "unknown error"));
  }
  // The handle stays open for the life of the process: the client keeps global state.
  CurlApi api{};
  const bool all = bind(handle, "curl_global_init", api.global_init) &&
                   bind(handle, "curl_easy_init", api.easy_init) &&
                   bind(handle, "curl_easy_setopt", api.easy_setopt) &&
                   bind(handle, "curl_easy_perform", api.easy_perform) &&
                   bind(handle, "curl_easy_getinfo", api.easy_getinfo) &&
                   bind(handle, "curl_easy_cleanup", api.easy_cleanup) &&
                   bind(handle, "curl_easy_strerror", api.easy_strerror);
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
