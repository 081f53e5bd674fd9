#pragma once

// A system library opened on first use rather than linked, so that a verb which never needs it
// does not pay for loading and relocating it on every start.

#include <expected>
#include <string>

namespace base {

// An open handle to one shared library, by its soname. The handle is never closed: the libraries
// opened this way keep process-wide state (an initialised client, loaded providers), and the
// entry points taken from them are kept for the life of the process.
class SharedLibrary {
 public:
  // Opens `soname` with every symbol bound at once, so a missing one fails here and not at its
  // first call. `what` names the facility in the error ("the HTTPS client").
  static std::expected<SharedLibrary, std::string> open(const char* soname, const char* what);

  // Stores the entry point `name` in `slot`; false when the library lacks it.
  template <typename Fn>
  bool bind(const char* name, Fn& slot) const {
    slot = reinterpret_cast<Fn>(symbol(name));
    return slot != nullptr;
  }

  const char* soname() const { return soname_; }

 private:
  SharedLibrary(void* handle, const char* soname) : handle_(handle), soname_(soname) {}
  void* symbol(const char* name) const;

  void* handle_;
  const char* soname_;
};

}  // namespace base
