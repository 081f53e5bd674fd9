#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.hpp"
#include "base/json/json_writer.hpp"
#include "base/record/record_error.hpp"
#include "base/record/source_tree.hpp"

namespace base {

// The two ways a record is typed. `value`: from a generic value, where only strings are text and
// errors use the generic wording. `yaml_text`: straight from a YAML text, where any scalar is
// text as written, booleans are strict words, and structural mistakes read as the YAML reader
// states them ("expected mapping start", "expected sequence start").
enum class Dialect { value, yaml_text };

// A read-only view of one node: the generic value, and where it came from when that is known.
// Children are reached through the view so that errors keep pointing at the right place. The
// source tree must mirror the value as it was read; a value changed since (overrides laid over
// it) is viewed without one.
class ValueRef {
 public:
  explicit ValueRef(const Json& value, const SourceNode* source = nullptr,
                    Dialect dialect = Dialect::value)
      : value_(&value), source_(source), dialect_(dialect) {}

  const Json& json() const { return *value_; }
  const SourceNode* source() const { return source_; }
  Dialect dialect() const { return dialect_; }
  std::optional<SourcePos> pos() const;

  // The scalar's text as the source wrote it; without a source tree, the string itself.
  std::optional<std::string_view> raw_text() const;

  // The i-th element of a sequence, or the value of the i-th entry of a mapping.
  ValueRef child(std::size_t index) const;
  // The value under `key` in a mapping, if it holds it.
  std::optional<ValueRef> member(std::string_view key) const;
  // Where the key of the i-th entry of a mapping stands, if known.
  std::optional<SourcePos> key_pos(std::size_t index) const;

  RecordError error(std::string message) const { return RecordError{std::move(message), pos()}; }
  RecordError type_error(std::string_view expected) const;
  RecordError value_error(std::string_view expected) const;

 private:
  const Json* value_;
  const SourceNode* source_;
  Dialect dialect_;
};

}  // namespace base
