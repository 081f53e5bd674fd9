#pragma once

// A gate a test opens to let a child process go on: the child's script waits for the file, and
// the test makes it once what must come first has come. The order a test asserts is then the
// gate's, never a sleep's length, which a loaded machine can stretch past any margin.

#include <filesystem>
#include <string>
#include <utility>

#include "base/testing/temp_dir.hpp"

namespace base::testing {

// The gate at `path` (the file must not exist yet). A child that waited a minute without it
// gives up with exit status 97 and "gate never opened" on its standard error, so a test whose
// gate is never opened fails instead of hanging.
class GateFile {
 public:
  explicit GateFile(std::filesystem::path path) : path_(std::move(path)) {}

  // Shell text that waits for the gate, to put in a child's script before what it holds back.
  std::string shell_wait() const {
    return "i=0; while [ ! -e " + quoted() +
           " ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); "
           "done; [ -e " +
           quoted() + " ] || { echo 'gate never opened' >&2; exit 97; }; ";
  }

  // Shell text that opens the gate, for a child that lets another go on.
  std::string shell_open() const { return ": > " + quoted() + "; "; }

  void open() const { write_file_text(path_, ""); }
  bool opened() const { return std::filesystem::exists(path_); }

 private:
  std::string quoted() const { return "'" + path_.string() + "'"; }

  std::filesystem::path path_;
};

}  // namespace base::testing
