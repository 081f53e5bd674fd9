#pragma once

// The canonical form of a JSON value under JSON Schema's equality, shared by the keywords that
// compare values (`enum`, `const`, `uniqueItems`). Internal to the schema module.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/json/json_fwd.hpp"

namespace base {

// What writing a canonical form did: the values it wrote, and the comparisons that put the
// members of its objects in order.
struct CanonicalWork {
  std::size_t values = 0;
  std::size_t comparisons = 0;
};

// The texts the reader kept of a document's numbers (JsonNumberTexts), by the numbers' addresses.
using NumberTextsByAddress = std::unordered_map<const Json*, std::string_view>;

// The text kept of `number` among `texts` (may be null), or none.
std::string_view kept_number_text(const Json& number, const NumberTextsByAddress* texts);

// Appends to `out` a text that two values share exactly when JSON Schema holds them equal:
// numbers by value (1, 1.0 and 1e0 alike; as their texts wrote them, where `texts` (may be null)
// holds one, so that 9007199254740993.0 is 9007199254740993 though its double is not), object
// members in an order that depends on their names alone, texts byte for byte. Every part says
// where it ends, so no two different sequences of values run together into the same text. Walks
// without recursing: a value may nest deeper than the thread's stack allows.
CanonicalWork append_canonical(const Json& value, std::string& out,
                               const NumberTextsByAddress* texts = nullptr);

// The canonical form of a number alone (see append_canonical), written as `text` where the reader
// kept that, appended to `out`.
void append_canonical_number(const Json& number, std::string& out, std::string_view text = {});

}  // namespace base
