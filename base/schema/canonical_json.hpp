#pragma once

// The canonical form of a JSON value under JSON Schema's equality, shared by the keywords that
// compare values (`enum`, `const`, `uniqueItems`). Internal to the schema module.

#include <cstddef>
#include <string>

#include "base/json/json_fwd.hpp"

namespace base {

// What writing a canonical form did: the values it wrote, and the comparisons that put the
// members of its objects in order.
struct CanonicalWork {
  std::size_t values = 0;
  std::size_t comparisons = 0;
};

// Appends to `out` a text that two values share exactly when JSON Schema holds them equal:
// numbers by value (1, 1.0 and 1e0 alike), object members in an order that depends on their
// names alone, texts byte for byte. Every part says where it ends, so no two different sequences
// of values run together into the same text. Walks without recursing: a value may nest deeper
// than the thread's stack allows.
CanonicalWork append_canonical(const Json& value, std::string& out);

// The canonical form of a number alone (see append_canonical), appended to `out`.
void append_canonical_number(const Json& number, std::string& out);

}  // namespace base
