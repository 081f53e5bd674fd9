#pragma once

#include <expected>
#include <optional>
#include <string>

#include "base/record/source_tree.hpp"

namespace base {

// Why a value could not become a record. The message is the text alone; the position is known
// only when the value came from a text that kept one (a YAML document read with its source tree).
struct RecordError {
  std::string message;
  std::optional<SourcePos> pos;

  // The message, followed by " at line {}, column {}" when the position is known.
  std::string text() const;
};

using RecordStatus = std::expected<void, RecordError>;
template <class T>
using RecordResult = std::expected<T, RecordError>;

}  // namespace base
