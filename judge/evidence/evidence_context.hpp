#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vantorel {

// What a judge-side call may read besides the transcript: the worktree the worker changed, the
// history files its turns produced (exactly as the producer returned them), and the artifacts the
// caller names as work under evaluation (absolute, or relative to the worktree).
struct EvidenceContext {
  std::optional<std::string> worktree;
  std::vector<std::string> history_files;
  std::vector<std::string> artifacts;

  bool operator==(const EvidenceContext&) const = default;
};

}  // namespace vantorel
