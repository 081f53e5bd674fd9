#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace bridlewick::testing {

// A stand-in harness: an executable script that answers its n-th call with the n-th scripted
// answer (the last one once they run out) and exits with that answer's code, recording each
// call's arguments and standard input. It lives in its own directory, which the caller keeps.
class ScriptedHarness {
 public:
  struct Answer {
    std::string stdout_text;
    int exit_code = 0;
    std::string stderr_text;
  };

  ScriptedHarness(const std::filesystem::path& dir, const std::vector<Answer>& answers);

  const std::filesystem::path& program() const { return program_; }
  // The arguments of every call so far, one line per call, joined by blanks.
  std::vector<std::string> calls() const;
  // The standard input of call n (from 1).
  std::string stdin_of(int call) const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path program_;
};

}  // namespace bridlewick::testing
