// An object of long member names and names it lacks, with which the schema's tests and benches
// show that looking up an absent name costs the same however long the names beside it are.
#pragma once

#include <cstddef>
#include <string>

#include "base/json/json.hpp"

namespace base::testing {

// An object of 40 members whose names are `name_bytes` long (225 KB of names at 5,600 bytes).
inline Json object_of_long_names(std::size_t name_bytes) {
  Json object = Json::object();
  for (int i = 0; i < 40; ++i) {
    std::string name(name_bytes, 'n');
    name.replace(0, std::to_string(i).size(), std::to_string(i));
    object[name] = i;
  }
  return object;
}

// A schema of `dependentRequired` on `count` names that object lacks, each looked up once.
inline Json absent_dependencies(int count) {
  Json dependencies = Json::object();
  for (int i = 0; i < count; ++i) dependencies["absent" + std::to_string(i)] = {"x"};
  return {{"dependentRequired", dependencies}};
}

}  // namespace base::testing
