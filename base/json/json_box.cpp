// The heap-held JSON value of records whose headers only forward-declare `Json`.

#include "base/json/json_box.hpp"

#include <ostream>

#include "base/json/json.hpp"
#include "base/json/json_writer.hpp"

namespace base {

namespace {

// A box is a pointer that may be null, and the two get() overloads hide that: the const one falls
// back on a single shared null, the other allocates a value on demand. So even a mere read through
// a non-const box allocates and may throw.
const Json& null_value() {
  static const Json null;
  return null;
}

}  // namespace

JsonBox::JsonBox() noexcept = default;
JsonBox::JsonBox(const Json& value) : value_(std::make_unique<Json>(value)) {}
JsonBox::JsonBox(Json&& value) : value_(std::make_unique<Json>(std::move(value))) {}
JsonBox::JsonBox(const JsonBox& other)
    : value_(other.value_ ? std::make_unique<Json>(*other.value_) : nullptr) {}
JsonBox::JsonBox(JsonBox&& other) noexcept = default;
// Defaulted here, not in the header, because deleting the held value needs the complete Json type.
JsonBox::~JsonBox() = default;

JsonBox& JsonBox::operator=(const JsonBox& other) {
  // Assigning from an empty box gives this one its own null value, whereas the copy constructor
  // would leave it empty.
  if (this != &other) *this = other.get();
  return *this;
}

JsonBox& JsonBox::operator=(JsonBox&& other) noexcept = default;

JsonBox& JsonBox::operator=(const Json& value) {
  get() = value;
  return *this;
}

JsonBox& JsonBox::operator=(Json&& value) {
  get() = std::move(value);
  return *this;
}

JsonBox JsonBox::object() {
  return JsonBox(Json::object());
}

const Json& JsonBox::get() const {
  return value_ ? *value_ : null_value();
}

Json& JsonBox::get() {
  if (!value_) value_ = std::make_unique<Json>();
  return *value_;
}

Json JsonBox::release() && {
  if (!value_) return Json();
  Json out = std::move(*value_);
  // The move leaves a Json behind on the heap; dropping it makes the box truly empty.
  value_.reset();
  return out;
}

bool operator==(const JsonBox& a, const JsonBox& b) {
  return a.get() == b.get();
}
bool operator==(const JsonBox& a, const Json& b) {
  return a.get() == b;
}

std::ostream& operator<<(std::ostream& out, const JsonBox& box) {
  return out << to_compact_json(box.get());
}

}  // namespace base
