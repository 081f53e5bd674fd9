#pragma once

#include <string_view>
#include <vector>

namespace base {

// A record type's keys in table order, for whoever lists what a document may hold (a reference
// kept true against the readers' own tables). `record_keys` in record_reader.hpp makes one from
// a table.
struct RecordKeys {
  std::string_view record;  // the type words, "struct GraphConfig"
  std::vector<std::string_view> keys;
};

}  // namespace base
