// Choosing and locating the program of a harness identity. The chosen text is what the child
// runs; the located file only tells whether the harness is there at all.
#include "driver/io/adapters/harness_binary.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fs/os_error.hpp"
#include "base/text/utf8.hpp"
#include "driver/domain/harness/harness_identity.hpp"
#include "driver/io/config/config_loader.hpp"

namespace bridlewick {

namespace {

namespace fs = std::filesystem;

// What keeps the file from being run, or none when it can be.
std::optional<BinaryAbsence> file_absence(const fs::path& path) {
  struct stat st {};
  // `stat` follows symbolic links, so a link is judged by its target and a dangling one counts as
  // no such file. ENOTDIR means that a part of the path before the last is a file.
  if (::stat(path.c_str(), &st) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? BinaryAbsence::NoSuchFile
                                               : BinaryAbsence::Unreachable;
  }
  // This has to come before the execute test: folders usually carry execute bits, which there mean
  // search permission, and would pass it.
  if (!S_ISREG(st.st_mode)) return BinaryAbsence::NotAFile;
  if (::access(path.c_str(), X_OK) != 0) return BinaryAbsence::NotExecutable;
  return std::nullopt;
}

// The first executable file of the name on PATH; else why not, with the first file of that name
// that was there but may not be run.
void search_path(std::string_view name, const EnvSource& env, BinaryResolution& out) {
  // An unset PATH is a failure of its own, but a PATH set to "" is one empty entry and searches
  // the current directory.
  auto path_var = env("PATH");
  if (!path_var) {
    out.absence = BinaryAbsence::NoPathVariable;
    return;
  }
  std::optional<std::string> home = env("HOME");
  std::string_view rest = *path_var;
  // Each turn takes one entry, and the last is the one with no colon after it. `/a::/b` gives
  // `/a`, the current directory and `/b`; a trailing colon adds one more empty entry.
  while (true) {
    std::size_t colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    fs::path dir;
    if (entry.empty()) {
      dir = ".";
    } else if ((entry == "~" || entry.starts_with("~/")) && home) {
      // For `~/bin` the slash is skipped too, because joining `/bin` to HOME would discard HOME as
      // an absolute path. Forms such as `~bob`, and every tilde when HOME is unset, are taken
      // literally.
      dir = fs::path(*home) / std::string(entry.substr(entry == "~" ? 1 : 2));
    } else {
      dir = std::string(entry);
    }
    fs::path candidate = dir / std::string(name);
    const auto absence = file_absence(candidate);
    if (!absence) {
      out.path = std::move(candidate);
      return;
    }
    // Only the first such file is remembered, for the message of a miss. The search goes on, so an
    // executable in a later folder still wins.
    if (*absence == BinaryAbsence::NotExecutable && !out.unusable) out.unusable = candidate;
    if (colon == std::string_view::npos) {
      out.absence = BinaryAbsence::NotOnPath;
      return;
    }
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

// For example `claude-code:work` gives `BRIDLEWICK_BIN_CLAUDE_CODE_WORK`. The mapping is not one
// to one: `a-b` and `a:b` share a variable.
std::string binary_override_variable(std::string_view key) {
  std::string name = "BRIDLEWICK_BIN_";
  for (char c : key) {
    if (c == '-' || c == ':') {
      name += '_';
    } else if (c >= 'a' && c <= 'z') {
      name += static_cast<char>(c - 'a' + 'A');
    } else {
      name += c;
    }
  }
  return name;
}

BinaryResolution find_on_path(const HarnessDescriptor& descriptor, std::string_view identity,
                              const BinaryMap& overrides, const BinaryMap& configured,
                              const EnvSource& env) {
  // The order is the precedence: the full identity is tried before its base id, which is added
  // only when the identity has a colon.
  std::vector<std::string_view> keys = {identity};
  if (identity.find(':') != std::string_view::npos) keys.push_back(identity_base(identity));

  BinaryResolution out;
  // Each source is tried with all its keys before the next source, so an override for the base id
  // beats a variable for the full identity.
  auto choose = [&]() -> std::optional<std::string> {
    for (std::string_view key : keys) {
      if (auto it = overrides.find(key); it != overrides.end()) return it->second;
    }
    for (std::string_view key : keys) {
      auto value = env(binary_override_variable(key));
      // An empty or non-UTF-8 value counts as unset, and the next key or source is tried.
      if (value && !value->empty() && base::is_valid_utf8(*value)) return value;
    }
    // Only the full identity is looked up here, so a variant does not inherit the `bin` configured
    // for its base id.
    if (auto it = configured.find(identity); it != configured.end()) return it->second;
    return std::nullopt;
  };
  // Kept apart from `out.binary` because the alias below may be tried only when no source chose a
  // program.
  std::optional<std::string> chosen = choose();
  out.binary = chosen.value_or(std::string(descriptor.binary));

  // A slash anywhere makes the text a file path that is not searched for on PATH, so `./tool` and
  // `bin/tool` name files.
  if (out.binary.find('/') != std::string::npos) {
    std::error_code ec;
    fs::path file = fs::path(out.binary).is_absolute() ? fs::path(out.binary)
                                                       : fs::current_path(ec) / out.binary;
    // The child starts in the turn's own folder: it is given the file that was checked here.
    if (!ec) out.binary = file.lexically_normal().string();
    // `ec` is set only when the current directory could not be read for a relative text; there is
    // then no full path to test, and the text stays as it was given.
    const auto absence = ec ? std::optional(BinaryAbsence::Unreachable) : file_absence(file);
    if (!absence) {
      out.path = file;
    } else {
      out.absence = *absence;
      if (*absence == BinaryAbsence::NotExecutable) out.unusable = file.lexically_normal();
    }
  } else if (!out.binary.empty()) {
    search_path(out.binary, env, out);
    // Some builds install the tool under its other name; a miss still names the first one.
    if (!out.path && !chosen && descriptor.binary_alias) {
      // The alias is searched into a separate result, so that when it misses too, the reason and
      // the unusable file of the first name stay in `out`.
      BinaryResolution other;
      search_path(*descriptor.binary_alias, env, other);
      if (other.path) {
        out.path = std::move(other.path);
        out.binary = std::string(*descriptor.binary_alias);
        // The first search left its reason behind, which must not stay next to a path that was
        // found.
        out.absence = BinaryAbsence::None;
        out.unusable.reset();
      }
    }
  } else {
    // Joined to a PATH folder, an empty name would give the folder itself, so no search is made.
    out.absence = BinaryAbsence::NotOnPath;
  }
  out.found = out.path.has_value();
  return out;
}

BinaryResolution find_on_path(const HarnessDescriptor& descriptor, std::string_view identity,
                              const BinaryMap& overrides, const BinaryMap& configured) {
  return find_on_path(descriptor, identity, overrides, configured, live_config_search().env);
}

std::string binary_absence_text(const BinaryResolution& resolution) {
  const std::string& program = resolution.binary;
  switch (resolution.absence) {
    case BinaryAbsence::None:
      break;
    case BinaryAbsence::NotOnPath:
      if (resolution.unusable) {
        return fmt::format("`{}` not found on PATH: `{}` is there but is not executable", program,
                           base::path_text(*resolution.unusable));
      }
      return fmt::format("`{}` not found on PATH", program);
    case BinaryAbsence::NoPathVariable:
      return fmt::format("`{}` not found: PATH is not set", program);
    case BinaryAbsence::NoSuchFile:
      return fmt::format("`{}` does not exist", program);
    case BinaryAbsence::Unreachable:
      return fmt::format("`{}` cannot be reached (a folder on its path may not be searched)",
                         program);
    case BinaryAbsence::NotAFile:
      return fmt::format("`{}` is not a regular file", program);
    case BinaryAbsence::NotExecutable:
      return fmt::format("`{}` is not executable", program);
  }
  // Reached for `None`, which gives no reason to name.
  return fmt::format("`{}` not found", program);
}

DriverResult<BinaryMap> parse_bin_overrides(const std::vector<std::string>& texts) {
  BinaryMap overrides;
  for (const std::string& text : texts) {
    const std::size_t eq = text.find('=');
    // The split is at the first "=", so `codex=/opt/a=b` gives the path `/opt/a=b`. The last test
    // catches a text that ends right after it.
    if (eq == std::string::npos || eq == 0 || eq + 1 == text.size()) {
      return std::unexpected(DriverError(driver_errors::BinOverrideInvalid{text}));
    }
    // A later text for the same key replaces the earlier one.
    overrides[text.substr(0, eq)] = text.substr(eq + 1);
  }
  return overrides;
}

}  // namespace bridlewick
