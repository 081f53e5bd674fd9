#pragma once

#include "base/proc/process_names.hpp"

namespace bridlewick {

// A process a turn's tool left behind when it ended: its id and its command line as a user reads
// it (shown, never obeyed), named as every line names a process.
using LeftProcess = base::NamedProcess;

}  // namespace bridlewick
