#include "base/dl/shared_library.hpp"

#include <dlfcn.h>

namespace base {

std::expected<SharedLibrary, std::string> SharedLibrary::open(const char* soname,
                                                              const char* what) {
  // RTLD_LOCAL keeps the library's symbols out of the global scope, where they could be taken
  // by a later library for its own.
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return std::unexpected(std::string("cannot load ") + what + " " + soname + ": " +
                           (why != nullptr ? why : "unknown error"));
  }
  return SharedLibrary(handle, soname);
}

void* SharedLibrary::symbol(const char* name) const {
  return dlsym(handle_, name);
}

}  // namespace base
