// A view of one node of a generic value with the source positions it was read from.
#include "base/record/value_ref.hpp"

#include "base/record/record_messages.hpp"
#include "base/json/json_writer.hpp"

namespace base {

// Walks a generic value and its source tree in step, so a reader that descends to a child keeps
// the position to report. A child's source is found by the same index as its value, and a lookup
// by key ends in that same step. Without a source node the values still read normally, but errors
// carry no position.
std::optional<SourcePos> ValueRef::pos() const {
  if (source_ == nullptr) return std::nullopt;
  return source_->pos;
}

std::optional<std::string_view> ValueRef::raw_text() const {
  if (source_ != nullptr && value_->is_primitive()) return std::string_view(source_->raw);
  // With no source, only strings have text to give; numbers and booleans return nothing, and the
  // caller chooses how to write them.
  if (value_->is_string()) return std::string_view(value_->get_ref<const std::string&>());
  return std::nullopt;
}

ValueRef ValueRef::child(std::size_t index) const {
  const SourceNode* source = nullptr;
  // A source with too few children costs the child its position, not its value.
  if (source_ != nullptr && index < source_->children.size()) source = &source_->children[index];
  // The index is not checked against the value, so callers must keep it below the size.
  if (value_->is_array())
    return ValueRef(value_->get_ref<const Json::array_t&>()[index], source, dialect_);
  const auto& object = value_->get_ref<const Json::object_t&>();
  return ValueRef((object.begin() + static_cast<std::ptrdiff_t>(index))->second, source, dialect_);
}

std::optional<ValueRef> ValueRef::member(std::string_view key) const {
  if (!value_->is_object()) return std::nullopt;
  const auto& object = value_->get_ref<const Json::object_t&>();
  for (std::size_t i = 0; i < object.size(); ++i) {
    // Going through child keeps the source attached to the member found.
    if ((object.begin() + static_cast<std::ptrdiff_t>(i))->first == key) return child(i);
  }
  return std::nullopt;
}

std::optional<SourcePos> ValueRef::key_pos(std::size_t index) const {
  if (source_ == nullptr || !value_->is_object()) return std::nullopt;
  const auto& object = value_->get_ref<const Json::object_t&>();
  if (index >= object.size()) return std::nullopt;
  const std::string& key = (object.begin() + static_cast<std::ptrdiff_t>(index))->first;
  // The value keeps a repeated key where it first stood, so its first occurrence is the one.
  for (const auto& k : source_->keys) {
    // Matched by text, not by index, because repeats shift the list: for keys a, a, b, entry 1 is
    // b but keys[1] is the second a.
    if (k.text == key) return k.pos;
  }
  return std::nullopt;
}

RecordError ValueRef::type_error(std::string_view expected) const {
  return error(invalid_type_message(*value_, expected));
}

RecordError ValueRef::value_error(std::string_view expected) const {
  return error(invalid_value_message(*value_, expected));
}

}  // namespace base
