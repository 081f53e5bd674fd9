#pragma once

// A generic JSON value held by a record whose header does not include the JSON library.

#include <iosfwd>
#include <memory>
#include <utility>

#include "base/json/json_fwd.hpp"

namespace base {

// Owns one `Json` on the heap so that a record can hold a value while its header names the type
// only through its forward declaration. A box behaves as the value it holds: it converts to and
// from a `Json` implicitly, copies deeply, and compares by value. An empty box (default-built or
// moved from) reads as null and gets its own value on the first write, so moves stay cheap and
// never throw.
class JsonBox {
 public:
  JsonBox() noexcept;
  // Implicit, like the conversions back below: a box stands in for its value.
  JsonBox(const Json& value);
  JsonBox(Json&& value);
  JsonBox(const JsonBox& other);
  JsonBox(JsonBox&& other) noexcept;
  JsonBox& operator=(const JsonBox& other);
  JsonBox& operator=(JsonBox&& other) noexcept;
  JsonBox& operator=(const Json& value);
  JsonBox& operator=(Json&& value);
  ~JsonBox();

  // A box holding an empty object.
  static JsonBox object();

  const Json& get() const;
  Json& get();
  const Json& operator*() const { return get(); }
  Json& operator*() { return get(); }
  const Json* operator->() const { return &get(); }
  Json* operator->() { return &get(); }
  operator const Json&() const { return get(); }
  operator Json&() { return get(); }
  // The member or element of the value, as `Json`'s own subscript gives it.
  template <class Key>
  decltype(auto) operator[](Key&& key) const {
    return get()[std::forward<Key>(key)];
  }
  template <class Key>
  decltype(auto) operator[](Key&& key) {
    return get()[std::forward<Key>(key)];
  }

  // Takes the value out, leaving the box empty.
  Json release() &&;

  friend bool operator==(const JsonBox& a, const JsonBox& b);
  friend bool operator==(const JsonBox& a, const Json& b);
  // The value's compact text, for test failure messages and diagnostics.
  friend std::ostream& operator<<(std::ostream& out, const JsonBox& box);

 private:
  std::unique_ptr<Json> value_;
};

}  // namespace base
