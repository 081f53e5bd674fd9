#pragma once

// The HTTPS client library is opened only when a fetch needs it: linking it into the program
// would load some thirty shared libraries on every start, for a facility that only HTTPS
// references use.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include <expected>
#include <string>

namespace base {

struct CurlApi {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
};

// The client library's entry points, loaded and initialised once per process; the error names
// the library and why it could not be opened.
std::expected<const CurlApi*, std::string> curl_api();

}  // namespace base
