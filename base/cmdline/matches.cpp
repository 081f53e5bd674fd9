// What matching a command line found: the values each argument received, per command and
// subcommand.
#include "base/cmdline/matches.hpp"

namespace base::cmdline {

const ArgValues* Matches::find(std::string_view id) const {
  for (const auto& arg : args) {
    if (arg.id == id) return &arg;
  }
  return nullptr;
}

// Adds an empty record for an id not seen before. That may reallocate args, so a reference from an
// earlier call must not be used after it.
ArgValues& Matches::entry(std::string_view id) {
  for (auto& arg : args) {
    if (arg.id == id) return arg;
  }
  // Zero occurrences keep get_flag false until the caller counts one.
  args.push_back(ArgValues{std::string(id), {}, 0});
  return args.back();
}

std::optional<std::string> Matches::get_one(std::string_view id) const {
  const ArgValues* found = find(id);
  // An argument recorded without values, such as a flag, reads the same as one never recorded.
  if (found == nullptr || found->values.empty()) return std::nullopt;
  return found->values.front();
}

std::vector<std::string> Matches::get_many(std::string_view id) const {
  const ArgValues* found = find(id);
  if (found == nullptr) return {};
  return found->values;
}

bool Matches::get_flag(std::string_view id) const {
  const ArgValues* found = find(id);
  return found != nullptr && found->occurrences > 0;
}

}  // namespace base::cmdline
