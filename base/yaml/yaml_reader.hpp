#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/json/json.hpp"
#include "base/json/json_writer.hpp"
#include "base/record/source_tree.hpp"
#include "base/record/value_ref.hpp"

namespace base {

// What the reader does with a key that one mapping gives twice.
enum class DuplicateKeys {
  refuse,     // the text is refused, the error naming the key
  last_wins,  // the later value replaces the earlier one at the earlier key's place; the source
              // tree still lists both occurrences, so a record reader can refuse the repeat
};

struct YamlOptions {
  DuplicateKeys duplicate_keys = DuplicateKeys::refuse;
  // A text without any document (empty, or only comments and blank lines) is refused instead of
  // reading as null.
  bool require_document = false;
  // Collections may nest this deep; one more level is refused.
  std::size_t max_depth = 64;
  // A plain scalar that reads as a non-finite float (.inf, .nan, 1e400) is refused; when false it
  // stays a string, for readers that take every scalar as text.
  bool refuse_non_finite = true;
  // Aliases may not grow the document beyond this many nodes (an alias bomb is refused).
  std::size_t max_nodes = 1'000'000;
};

// A refusal: the message and where the reader stopped.
struct YamlError {
  std::string message;
  SourcePos pos;

  // "{message} at line {}, column {}".
  std::string text() const;
};

// One YAML document read into the generic value, with the source tree that says where each of
// its nodes stood and how each scalar was written.
struct YamlDocument {
  Json value;
  SourceNode source;
  bool empty = false;  // the text held no document at all; `value` is null

  ValueRef root(Dialect dialect = Dialect::value) const {
    return ValueRef(value, &source, dialect);
  }
};

// Reads exactly one YAML document. A leading UTF-8 byte-order mark is skipped; the text must be
// UTF-8; a second document is refused; aliases are expanded; `<<` is an ordinary key; mapping
// keys must be scalars and are taken as the text written; plain scalars are typed by
// `type_plain_scalar`, quoted and block scalars are strings.
std::expected<YamlDocument, YamlError> read_yaml_document(std::string_view text,
                                                          const YamlOptions& options = {});

// The same, keeping only the generic value.
std::expected<Json, YamlError> read_yaml_value(std::string_view text,
                                               const YamlOptions& options = {});

}  // namespace base
