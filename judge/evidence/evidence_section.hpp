#pragma once

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "judge/evidence/evidence_context.hpp"

namespace vantorel {

// Each path as text: absolute paths as written, relative ones joined onto `base` when there is
// one (bytes that are not UTF-8 become U+FFFD) and as written when there is none. Order kept.
std::vector<std::string> absolutize_paths(const std::vector<std::string>& paths,
                                          const std::optional<std::string>& base);

// A regular file found below a listed directory, with its modification time.
struct ListedFile {
  std::filesystem::path path;
  timespec modified{};
};

// How many directory entries one listing visits at most, however large the tree.
inline constexpr std::size_t kListingEntryLimit = 20000;

// Appends every regular file below `directory`: subdirectories are walked (a link to a directory
// is not), a link to a regular file is listed only when the file lies inside `directory`, and
// entries or directories that cannot be read are skipped. Visits at most `entry_limit` entries;
// false when it stopped there, so the listing is incomplete.
bool list_directory_files(const std::filesystem::path& directory, std::vector<ListedFile>& files,
                          std::size_t entry_limit = kListingEntryLimit);

// The evidence section of every judge, assessment and supervisor prompt: the evidence contract,
// the worktree, the history files and the artifacts to read, each artifact directory listed
// newest-modified first. Reads the file system for the artifacts; never fails.
std::string build_evidence_section(const EvidenceContext& context,
                                   std::size_t entry_limit = kListingEntryLimit);

}  // namespace vantorel
