#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/maintenance/duration.hpp"

namespace tessaloom {

// A kind of scratch this program knows it writes, in report order.
enum class ScratchFamily {
  Runs,  // the run store: every subdirectory is a run directory
  Temp,  // the temporary directory: only the "tessaloom-" scratch directories of the verbs
};

// "runs" or "temp".
std::string_view scratch_family_name(ScratchFamily family);

// One family to sweep: where it lives and whether only "tessaloom-" names belong to it.
struct FamilyEntry {
  ScratchFamily family;
  std::filesystem::path directory;
  bool name_filter = false;
};

struct Reclaimed {
  bool operator==(const Reclaimed&) const = default;
};
struct WouldReclaim {
  bool operator==(const WouldReclaim&) const = default;
};
struct Retained {
  std::string reason;  // names the directory first
  bool operator==(const Retained&) const = default;
};
using DirectoryOutcome = std::variant<Reclaimed, WouldReclaim, Retained>;

// One candidate directory and what the sweep did with it; `bytes` was measured before any
// removal.
struct DirectoryFinding {
  std::filesystem::path path;
  DirectoryOutcome outcome;
  std::uint64_t bytes = 0;
};

// A family that could not be listed, and why.
struct NotExamined {
  std::string reason;
};

// One family's result: its candidates sorted by path, or why it was not examined.
// Directories of another user are passed over unnamed; only their number is kept.
struct FamilyExamination {
  ScratchFamily family;
  std::filesystem::path directory;
  std::variant<std::vector<DirectoryFinding>, NotExamined> result;
  std::uint64_t foreign_directories = 0;

  const std::vector<DirectoryFinding>* directories() const {
    return std::get_if<std::vector<DirectoryFinding>>(&result);
  }
};

// Everything one sweep found, families in input order.
struct SweepFindings {
  std::vector<FamilyExamination> families;
  bool remove = true;
  Duration min_age;
};

// Examines every family's candidates and removes (when `remove`) those whose owner is provably
// gone, that are at least `min_age` old (a zero floor skips the age) and that no live process is
// marked with. Only real directories of this program's user are candidates; each is examined
// and removed through a descriptor of its own, never through a symbolic link, and its owner lock
// is held again while it is removed. Never fails: every problem becomes a reason.
SweepFindings sweep_scratch(std::span<const FamilyEntry> families, bool remove, Duration min_age,
                            std::chrono::system_clock::time_point now);

}  // namespace tessaloom
