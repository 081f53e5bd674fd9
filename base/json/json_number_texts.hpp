#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json/json_fwd.hpp"

namespace base {

// The texts of a document's numbers that its values may not hold as written, kept by the reader
// when asked (JsonReadOptions::number_texts). A value holds a number as a double; the reader keeps
// the text of each float it read whose double's shortest decimal may be another number than the
// text wrote: one of more than 15 significant digits ("0.1000000000000000055511151231257827"),
// one too small for a double to hold at full precision or at all ("5e-324", "1e-400"), and one of
// 2^53 or more ("1e23", "18446744073709551617"). Every other float's shortest decimal is what its
// text wrote, and an integer that fits 64 bits is held exactly.
//
// It mirrors the value sparsely: a node for a kept number holds its text; a node for an array or
// an object holds, by position, the items or members below which a text was kept, and nothing
// else, so a document of ordinary numbers costs nothing.
struct JsonNumberTexts {
  std::size_t position = 0;            // the item's index or member's position in its container
  std::string text;                    // a number's text as written; empty for a container
  std::vector<JsonNumberTexts> parts;  // the items or members below which a text was kept,
                                       // in order of position

  bool empty() const { return text.empty() && parts.empty(); }

  // The part for the item or member at `position`, or null when none of its numbers was kept.
  const JsonNumberTexts* part(std::size_t position) const;
};

// The text kept of each number of `value`, by the number's address: `texts` walked together with
// the value it was read with (or a copy of it). A part the value does not have is passed over.
std::unordered_map<const Json*, std::string_view> number_texts_by_address(
    const Json& value, const JsonNumberTexts& texts);

}  // namespace base
