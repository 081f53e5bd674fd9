#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessaloom::testing {

// What a stand-in for the harness driver's executable does when it is run: print these bytes on
// its standard output and error, then exit with this status.
struct FakeBridlewickReply {
  std::string stdout_text;
  std::string stderr_text;
  int exit_code = 0;
};

// A stand-in `bridlewick` written as a shell script into a directory; each run records its
// arguments, the file its standard input was joined to and its working directory beside the
// script, so a test can check how it was called. It answers as scripted, or passes the run on
// to a real driver.
class FakeBridlewick {
 public:
  // Writes the executable `<dir>/<name>` and the reply files it prints.
  FakeBridlewick(const std::filesystem::path& dir, const FakeBridlewickReply& reply,
                 const std::string& name = "bridlewick");

  // A recorder in front of a real driver: each run is recorded as above and then handed, with
  // its arguments, input and working directory, to `driver`.
  static FakeBridlewick forwarding_to(const std::filesystem::path& dir,
                                      const std::filesystem::path& driver,
                                      const std::string& name = "bridlewick");

  const std::filesystem::path& program() const { return program_; }

  // Whether the script has been run since it was written.
  bool was_run() const;
  // The arguments of the last run (after the program name), exactly as received.
  std::vector<std::string> last_args() const;
  // What the last run's standard input was joined to ("/dev/null" for the null device).
  std::string last_stdin() const;
  // The working directory of the last run.
  std::string last_cwd() const;

 private:
  // Writes the executable: the recording steps, then `answer` (shell lines).
  FakeBridlewick(const std::filesystem::path& dir, const std::string& name,
                 const std::string& answer);

  std::filesystem::path program_;
};

// A reply frame as the driver writes it for an accepted request.
std::string delivered_frame(const std::string& mechanism = "claude-control-request",
                            bool redirected = false);
// A reply frame for a refused request with this reason word.
std::string refused_frame(const std::string& reason, const std::string& error = "refused");

}  // namespace tessaloom::testing
