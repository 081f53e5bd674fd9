#pragma once

#include "driver/domain/config/file_config.hpp"

namespace bridlewick {

// Lays a higher layer over a lower one: set values replace, maps merge per key (higher wins),
// `all` and `harnesses` move as one unit, `extends` is dropped.
FileConfig merge_config_layer(FileConfig lower, FileConfig higher);

}  // namespace bridlewick
