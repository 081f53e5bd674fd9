#include "base/dl/shared_library.hpp"

#include <dlfcn.h>
#include <link.h>

#include <string_view>

namespace base {

std::expected<SharedLibrary, std::string> SharedLibrary::open(const char* soname) {
  // RTLD_LOCAL keeps the library's symbols out of the global scope, where they could be taken
  // by a later library for its own.
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = dlerror();
    std::string_view why = error != nullptr ? error : "the loader gave no reason";
    // The loader starts its words with the name it was asked for, which the error names already.
    const std::string prefix = std::string(soname) + ": ";
    if (why.starts_with(prefix)) why.remove_prefix(prefix.size());
    return std::unexpected("cannot load " + std::string(soname) + ": " + std::string(why));
  }
  return SharedLibrary(handle, soname);
}

std::string SharedLibrary::lacks(const char* entry, const char* what) const {
  // The file the loader took for the soname: what the user has to look at.
  std::string file = soname_;
  link_map* map = nullptr;
  if (dlinfo(handle_, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr &&
      map->l_name[0] != '\0') {
    file = map->l_name;
  }
  return "cannot load " + std::string(soname_) + ": " + file + " lacks the entry point " + entry +
         ", so it is not " + what;
}

void* SharedLibrary::symbol(const char* name) const {
  return dlsym(handle_, name);
}

}  // namespace base
