// The evidence section: the texts a judge reads to find the evidence beyond the transcript, and
// the bounded, link-safe listing of the artifact directories it names.

#include "judge/evidence/evidence_section.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "base/fs/os_error.hpp"

namespace vantorel {
namespace {

namespace fs = std::filesystem;

// Builds the prompt text that points a judge at evidence besides the transcript, adding an
// artifact part when the caller named some. Artifact paths are joined to the worktree, checked on
// disk, and a directory is expanded by a walk whose files are sorted and cut. Two bounds apply:
// the entry limit caps how much of a tree is visited, and this constant caps how many found files
// are printed.
constexpr std::size_t kListedFiles = 50;

// Equal times fall back to the path in ascending order, so the result does not depend on the order
// in which a directory yields its entries.
bool newer_first(const ListedFile& a, const ListedFile& b) {
  if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec > b.modified.tv_sec;
  if (a.modified.tv_nsec != b.modified.tv_nsec) return a.modified.tv_nsec > b.modified.tv_nsec;
  return a.path < b.path;
}

// Whether `path` (already free of links) lies at or below `root`.
bool lies_within(const fs::path& path, const fs::path& root) {
  // The comparison goes name by name, not by characters: with root /w/out, /w/out/a is inside,
  // while /w/output/a differs at the second name and is outside.
  auto [root_end, path_at] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return root_end == root.end();
}

void write_listing(std::string& out, const fs::path& directory, std::size_t entry_limit) {
  std::vector<ListedFile> files;
  const bool complete = list_directory_files(directory, files, entry_limit);
  if (files.empty()) {
    out += "    (no files)\n";
  } else {
    // Sorting before the cut makes the 50 lines shown the newest of the files found; with 120
    // files the notice reports 70 omitted.
    std::sort(files.begin(), files.end(), newer_first);
    const std::size_t shown = std::min(files.size(), kListedFiles);
    for (std::size_t i = 0; i < shown; ++i) {
      out += "    - ";
      out += base::path_text(files[i].path);
      out += "\n";
    }
    if (files.size() > kListedFiles) {
      out += "    (";
      out += std::to_string(files.size() - kListedFiles);
      out += " older files omitted; read the directory to see them)\n";
    }
  }
  // After a stopped walk the order above covers just the visited entries, so a newer file may be
  // missing from it.
  if (!complete) {
    out += "    (the listing stopped after ";
    out += std::to_string(entry_limit);
    out += " entries; read the directory to see the rest)\n";
  }
}

}  // namespace

std::vector<std::string> absolutize_paths(const std::vector<std::string>& paths,
                                          const std::optional<std::string>& base) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const std::string& path : paths) {
    if (path.starts_with("/") || !base) {
      out.push_back(path);
    } else {
      out.push_back(base::path_text(fs::path(*base) / path));
    }
  }
  return out;
}

bool list_directory_files(const fs::path& directory, std::vector<ListedFile>& files,
                          std::size_t entry_limit) {
  std::error_code ec;
  // Links are later compared with this link-free root. A directory that cannot be resolved adds
  // nothing and still counts as complete.
  const fs::path root = fs::canonical(directory, ec);
  if (ec) return true;
  std::size_t visited = 0;
  std::vector<fs::path> to_walk = {directory};
  while (!to_walk.empty()) {
    const fs::path current = std::move(to_walk.back());
    to_walk.pop_back();
    fs::directory_iterator it(current, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      // Directories, links and skipped entries count too. With a limit of 3, exactly 3 entries
      // complete the walk and a fourth stops it, keeping the files already appended.
      if (++visited > entry_limit) return false;
      const fs::path entry = current / it->path().filename();
      struct stat own {};
      // lstat describes the link itself, so a linked directory is not put on the stack and a cycle
      // of links cannot prolong the walk.
      if (::lstat(entry.c_str(), &own) != 0) continue;
      if (S_ISDIR(own.st_mode)) {
        to_walk.push_back(entry);
        continue;
      }
      struct stat target = own;
      if (S_ISLNK(own.st_mode)) {
        // A link is read only when it stays inside the listed directory.
        const fs::path resolved = fs::canonical(entry, ec);
        if (ec || !lies_within(resolved, root)) {
          ec.clear();
          continue;
        }
        if (::stat(entry.c_str(), &target) != 0) continue;
      }
      // For a link, target describes what it leads to, so a linked file is dated by its target and
      // a linked directory is dropped here.
      if (!S_ISREG(target.st_mode)) continue;
      files.push_back(ListedFile{entry, target.st_mtim});
    }
    ec.clear();
  }
  return true;
}

std::string build_evidence_section(const EvidenceContext& context, std::size_t entry_limit) {
  std::string out =
      "EVIDENCE CONTRACT\n`[tool]` lines are abbreviated summaries; absence there is not evidence "
      "of absence. Inspect files, git state, and full history, and verify the work yourself — for "
      "example by reading the commit log or running the tests. Before the final answer you may "
      "request exactly `{\"tool\":\"git_status\"}` or `{\"tool\":\"git_diff\"}`; no other member "
      "is allowed.\nWorktree: ";
  out += context.worktree ? *context.worktree : "(not supplied)";
  out += "\nHistory files (exact producer-returned paths):\n";
  if (context.history_files.empty()) {
    out += "  (none supplied)";
  } else {
    for (std::size_t i = 0; i < context.history_files.size(); ++i) {
      if (i > 0) out += "\n";
      out += "  - ";
      out += context.history_files[i];
    }
  }
  out += "\n\n";
  if (context.artifacts.empty()) return out;

  out +=
      "ARTIFACTS TO READ DIRECTLY\nThe caller named these artifacts as work under evaluation. "
      "They may be untracked or gitignored, so `git_status` and `git_diff` do not show them: read "
      "them directly.\n";
  // Without a worktree a relative artifact stays relative and is looked up from the current
  // directory of the process.
  for (const std::string& path : absolutize_paths(context.artifacts, context.worktree)) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    out += "  - ";
    out += path;
    if (ec || !fs::exists(status)) {
      out += " (does not exist)\n";
    } else if (fs::is_directory(status)) {
      out += " (directory; its files, newest-modified first):\n";
      write_listing(out, path, entry_limit);
    } else {
      out += "\n";
    }
  }
  out += "\n";
  return out;
}

}  // namespace vantorel
