#pragma once

// A system library opened on first use rather than linked, so that a verb which never needs it
// does not pay for loading and relocating it on every start.

#include <expected>
#include <optional>
#include <string>

namespace base {

// An open handle to one shared library, by its soname. The handle is never closed: the libraries
// opened this way keep process-wide state (an initialised client, loaded providers), and the
// entry points taken from them are kept for the life of the process.
class SharedLibrary {
 public:
  // Opens `soname` with every symbol bound at once, so a missing one fails here and not at its
  // first call. The error is "cannot load {soname}: {why}", why in the loader's words.
  static std::expected<SharedLibrary, std::string> open(const char* soname);

  // Stores the entry point `name` in `slot`; false when the library lacks it.
  template <typename Fn>
  bool bind(const char* name, Fn& slot) const {
    slot = reinterpret_cast<Fn>(symbol(name));
    return slot != nullptr;
  }

  // The error of a library found under the soname that lacks `entry`, so is not the library
  // `what` names (a stub, or another build's library of that name): "cannot load {soname}:
  // {file} lacks the entry point {entry}, so it is not {what}", the file as the loader found it.
  std::string lacks(const char* entry, const char* what) const;

  const char* soname() const { return soname_; }

 private:
  SharedLibrary(void* handle, const char* soname) : handle_(handle), soname_(soname) {}
  void* symbol(const char* name) const;

  void* handle_;
  const char* soname_;
};

// Binds a library's entry points one after another, keeping the first the library lacks, so that
// the error names it:
//   EntryPoints need(*library);
//   need("EVP_Digest", api.evp_digest);
//   if (auto error = need.error("OpenSSL 3's libcrypto")) return std::unexpected(*error);
class EntryPoints {
 public:
  explicit EntryPoints(const SharedLibrary& library) : library_(library) {}

  template <typename Fn>
  void operator()(const char* name, Fn& slot) {
    if (!library_.bind(name, slot) && missing_ == nullptr) missing_ = name;
  }

  // The library's `lacks` error for the first entry point it lacked, or nothing.
  std::optional<std::string> error(const char* what) const {
    if (missing_ == nullptr) return std::nullopt;
    return library_.lacks(missing_, what);
  }

 private:
  const SharedLibrary& library_;
  const char* missing_ = nullptr;
};

}  // namespace base
