#pragma once

#include <expected>
#include <string>
#include <vector>

namespace bridlewick {

// The program and arguments of a harness-server launch: never empty, the program never blank.
class LaunchArgv {
 public:
  const std::vector<std::string>& words() const { return words_; }
  const std::string& program() const { return words_.front(); }

 private:
  friend std::expected<LaunchArgv, std::string> new_launch_argv(std::vector<std::string> words);
  std::vector<std::string> words_;
};

// The argv, or "a launch argv must name a program" for an empty list or a blank first word.
std::expected<LaunchArgv, std::string> new_launch_argv(std::vector<std::string> words);

// The id itself when it is 1 to 128 ASCII letters, digits or "-"; otherwise "`{}` is not a
// usable client id" (length) or "`{}` carries characters no query parameter may hold".
std::expected<std::string, std::string> check_client_id(std::string_view text);

}  // namespace bridlewick
