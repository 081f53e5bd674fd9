// The scripted stand-in harness of the turn tests: a shell script with its answers in files.
#include "driver_testing/scripted_harness.hpp"

#include <fstream>
#include <sstream>

#include "driver_testing/scratch_dir.hpp"

namespace bridlewick::testing {
namespace {

// The count file turns each run into call n, starting at 1, and the input is read to its end
// before anything is answered, so the caller must close it. With two answers, call 3 finds no
// answer.3 and replays answer 2, yet its input is still kept as stdin.3. The count is read and
// rewritten without a lock, so calls must not overlap.
constexpr const char* kScript = R"(#!/bin/sh
dir=$(dirname "$0")
n=$(cat "$dir/count" 2>/dev/null || echo 0)
n=$((n + 1))
echo "$n" > "$dir/count"
printf '%s\n' "$*" >> "$dir/calls"
cat > "$dir/stdin.$n"
answer=$n
[ -f "$dir/answer.$n" ] || answer=$(cat "$dir/last")
cat "$dir/answer.$answer"
cat "$dir/stderr.$answer" >&2
exit $(cat "$dir/exit.$answer")
)";

}  // namespace

ScriptedHarness::ScriptedHarness(const std::filesystem::path& dir,
                                 const std::vector<Answer>& answers)
    : dir_(dir), program_(dir / "harness") {
  std::filesystem::create_directories(dir);
  write_file_text(program_, kScript);
  // The script is started as a program, so it needs the execute bit.
  std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // Files count from 1 like the script's calls: answers[0] becomes answer.1, stderr.1 and
    // exit.1.
    const std::string n = std::to_string(i + 1);
    write_file_text(dir / ("answer." + n), answers[i].stdout_text);
    write_file_text(dir / ("stderr." + n), answers[i].stderr_text);
    write_file_text(dir / ("exit." + n), std::to_string(answers[i].exit_code));
  }
  write_file_text(dir / "last", std::to_string(answers.size()));
}

std::vector<std::string> ScriptedHarness::calls() const {
  std::vector<std::string> out;
  std::istringstream in(read_file_text(dir_ / "calls"));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string ScriptedHarness::stdin_of(int call) const {
  return read_file_text(dir_ / ("stdin." + std::to_string(call)));
}

}  // namespace bridlewick::testing
