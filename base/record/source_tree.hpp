#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/text/text_position.hpp"

namespace base {

// One key of a mapping as the text wrote it, repeats included.
struct SourceKey {
  std::string text;
  SourcePos pos;
};

// Where each part of a generic value came from. It mirrors the value: `children` lines up with
// the elements of a sequence or with the entries of a mapping in the value's own order, so a
// reader can walk both together and point an error at the node that caused it.
struct SourceNode {
  SourcePos pos;
  std::string raw;              // a scalar's text as written, quotes and escapes resolved
  bool plain = false;           // a scalar written without quotes or block indicator
  std::vector<SourceKey> keys;  // a mapping's keys in document order, a repeated key each time
  std::vector<SourceNode> children;
};

}  // namespace base
