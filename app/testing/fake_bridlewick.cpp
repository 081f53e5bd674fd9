// A stand-in harness driver executable for tests: it records its command lines and answers as
// the test scripts it to.
#include "app/testing/fake_bridlewick.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tessaloom::testing {
namespace {

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // A failed open leaves the stream in a failed state, so this one test covers it too.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A file that cannot be opened reads as an empty string, not as an error, so last_args gives an
// empty list when there is no record.
std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Removes the newline that readlink and pwd put after their output.
std::string trim_newline(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

// The reply texts go into files beside the script, not into its text, so they need no shell
// quoting. The delegated constructor has to run first: it sets program_ and creates the directory
// these files are written to.
FakeBridlewick::FakeBridlewick(const std::filesystem::path& dir, const FakeBridlewickReply& reply,
                               const std::string& name)
    : FakeBridlewick(
          dir, name,
          fmt::format("cat \"$0.stdout\"\ncat \"$0.stderr\" >&2\nexit {}\n", reply.exit_code)) {
  write_bytes(program_.string() + ".stdout", reply.stdout_text);
  write_bytes(program_.string() + ".stderr", reply.stderr_text);
}

FakeBridlewick FakeBridlewick::forwarding_to(const std::filesystem::path& dir,
                                             const std::filesystem::path& driver,
                                             const std::string& name) {
  // exec replaces the shell with the driver, which keeps the process id, so the caller sees the
  // driver's own exit status or signal. The quoted "$@" passes each argument on whole, spaces
  // included.
  return FakeBridlewick(dir, name, fmt::format("exec '{}' \"$@\"\n", driver.string()));
}

FakeBridlewick::FakeBridlewick(const std::filesystem::path& dir, const std::string& name,
                               const std::string& answer)
    : program_(dir / name) {
  std::filesystem::create_directories(dir);
  // was_run looks for this file, so one left by an earlier script of the same name would make the
  // new script seem to have run.
  std::filesystem::remove(program_.string() + ".args");
  // Arguments are recorded NUL-separated, so any text (newlines included) comes back intact.
  const std::string script =
      "#!/bin/sh\n"
      ": > \"$0.args\"\n"
      "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$0.args\"; done\n"
      "readlink /proc/$$/fd/0 > \"$0.stdin\"\n"
      "pwd > \"$0.cwd\"\n" +
      answer;
  // Written under another name and renamed, so no writer still holds the file open when it is
  // executed.
  const std::filesystem::path staging = program_.string() + ".staging";
  write_bytes(staging, script);
  ::chmod(staging.c_str(), 0755);
  // The mode is set before the rename, so the script is already executable when it appears under
  // its final name.
  std::filesystem::rename(staging, program_);
}

// The script creates the file as its first step, even when it gets no arguments.
bool FakeBridlewick::was_run() const {
  return std::filesystem::exists(program_.string() + ".args");
}

std::vector<std::string> FakeBridlewick::last_args() const {
  const std::string bytes = read_bytes(program_.string() + ".args");
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Each NUL ends one argument, so empty arguments are kept: "a", NUL, NUL, "b", NUL gives "a",
    // "" and "b".
    if (bytes[i] == '\0') {
      args.push_back(bytes.substr(start, i - start));
      start = i + 1;
    }
  }
  return args;
}

std::string FakeBridlewick::last_stdin() const {
  return trim_newline(read_bytes(program_.string() + ".stdin"));
}

std::string FakeBridlewick::last_cwd() const {
  return trim_newline(read_bytes(program_.string() + ".cwd"));
}

std::string delivered_frame(const std::string& mechanism, bool redirected) {
  // Doubled braces are fmt's escape for literal ones. The redirected field appears only when it is
  // true.
  return fmt::format(R"({{"v":2,"ok":true,"mechanism":"{}"{}}})", mechanism,
                     redirected ? R"(,"redirected":true)" : "");
}

std::string refused_frame(const std::string& reason, const std::string& error) {
  // The texts are inserted without JSON escaping, so they must contain no quotes or backslashes.
  return fmt::format(R"({{"v":2,"ok":false,"error":"{}","reason":"{}"}})", error, reason);
}

}  // namespace tessaloom::testing
