#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base::cmdline {

// The values that one argument received, in command-line order.
struct ArgValues {
  std::string id;
  std::vector<std::string> values;  // raw bytes; text values are known to be UTF-8
  std::size_t occurrences = 0;      // times given on the command line (0 when only defaulted)
};

// What matching found for one command and, below it, for the chosen subcommand.
struct Matches {
  std::string name;  // the command's name
  std::vector<ArgValues> args;
  std::unique_ptr<Matches> subcommand;

  // The single value of an argument (given or defaulted), if any.
  std::optional<std::string> get_one(std::string_view id) const;
  // Every value, in command-line order; empty when none was given.
  std::vector<std::string> get_many(std::string_view id) const;
  // Whether a flag was given.
  bool get_flag(std::string_view id) const;

  const ArgValues* find(std::string_view id) const;
  ArgValues& entry(std::string_view id);
};

}  // namespace base::cmdline
