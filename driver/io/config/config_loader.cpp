// Finding and reading the configuration files of a run: the user and project chains with their
// `extends` bases, the trust check on project files, and the layer stack they make.
#include "driver/io/config/config_loader.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include <sys/stat.h>
#include "base/error/try.hpp"
#include "base/fs/file_read.hpp"
#include "base/fs/os_error.hpp"
#include "driver/domain/config/config_merge.hpp"
#include "driver/domain/config/file_config_reader.hpp"
#include "driver/domain/errors/driver_error.hpp"
#include "driver/domain/history/warning_sink.hpp"

namespace bridlewick {

namespace fs = std::filesystem;

namespace {

using Layers = std::vector<ConfigLayer>;

// Builds the ordered stack of configuration layers for a run and folds it into one record.
// collect_config_layers takes either the files named explicitly or the user file followed by the
// nearest usable project file, and puts the environment's layer last. Each file is expanded
// through its `extends` links, with bases placed before the files that name them. Project files
// found by walking up the directories, and their bases, must also pass an ownership and mode
// check; a failure there gives a warning and the search goes on, while unreadable or invalid files
// end the load with an error. Environment lookups and warnings go through ConfigSearch, so a
// caller can supply its own.
DriverError invalid(const fs::path& path, std::string detail) {
  return driver_errors::ConfigFileInvalid{base::path_text(path), std::move(detail)};
}

// Resolves symbolic links and `..`, so two spellings of one file, such as `a.toml` and `./a.toml`,
// compare equal in the cycle check. A path that cannot be resolved, for example because the file
// is missing, stands for itself.
fs::path identity_of(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

// Follows symbolic links, so a link to a regular file counts. A path that cannot be examined
// counts as no file.
bool is_regular_target(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// A project file that fails the trust check, with the reason.
struct Untrusted {
  // The file that failed, which may be a base deep in the chain and not the project file itself.
  fs::path path;
  std::string reason;
};

// Expands a chain; with `trust_uid` set, every file reached must pass the trust check, and the
// first one that fails is reported through `untrusted` instead of being read.
DriverResult<Layers> expand_chain(const fs::path& path, FileConfig record,
                                  std::optional<unsigned> trust_uid,
                                  std::optional<Untrusted>* untrusted, const EnvSource& env) {
  // Runs from the starting file towards its furthest base. It keeps paths as written, for
  // messages, while `seen` keeps resolved identities for comparison.
  std::vector<std::pair<fs::path, FileConfig>> chain;
  std::vector<fs::path> seen{identity_of(path)};
  chain.emplace_back(path, std::move(record));
  while (chain.back().second.extends) {
    const fs::path& from = chain.back().first;
    const fs::path& value = *chain.back().second.extends;
    fs::path directory = from.parent_path();
    // A relative value is taken from the folder of the file that names it, not from the working
    // directory: `../base.toml` in `/p/conf/a.toml` gives `/p/conf/../base.toml`. An absolute
    // value replaces the folder, as the path operator does.
    fs::path target = directory.empty() ? value : directory / value;
    auto chain_paths = [&] {
      std::vector<fs::path> paths;
      for (const auto& link : chain) paths.push_back(link.first);
      return describe_candidate_chain(paths, target);
    };
    fs::path target_identity = identity_of(target);
    for (const fs::path& earlier : seen) {
      if (earlier == target_identity) {
        return std::unexpected(invalid(from, fmt::format("`extends = \"{}\"` closes a cycle: {}",
                                                         base::path_text(value), chain_paths())));
      }
    }
    // The size counts the files already held, the starting one included, so a chain of exactly
    // kMaxExtendsChain files passes and the link after it is refused.
    if (chain.size() >= kMaxExtendsChain) {
      return std::unexpected(
          invalid(chain.front().first, fmt::format("`extends` chain is longer than {} files: {}",
                                                   kMaxExtendsChain, chain_paths())));
    }
    // Checked before the read, so a file that fails never has its content parsed. The empty list
    // returned then is no result in itself: the caller must look at `untrusted` first, and must
    // pass a non-null pointer whenever it sets `trust_uid`.
    if (trust_uid) {
      if (auto reason = untrusted_config_reason(target, *trust_uid)) {
        *untrusted = Untrusted{target, std::move(*reason)};
        return Layers{};
      }
    }
    auto text = base::read_file_utf8(target);
    if (!text) {
      // Reported against the file holding the `extends` line, since that is where the name can be
      // corrected. A missing base is an error here, unlike a missing user file.
      return std::unexpected(invalid(
          from, fmt::format("`extends = \"{}\"` names `{}`, which could not be read: {}",
                            base::path_text(value), base::path_text(target), text.error().text)));
    }
    auto parsed = BASE_TRY(parse_config_layer(target, *text, env));
    seen.push_back(std::move(target_identity));
    // Must stay the last step of the loop: growing the vector may move its elements, and `from`
    // and `value` refer into it.
    chain.emplace_back(std::move(target), std::move(parsed));
  }
  Layers layers;
  // Reversed so that bases come first: if a extends b and b extends c, the layers are c, b, a.
  for (auto link = chain.rbegin(); link != chain.rend(); ++link) {
    layers.push_back(ConfigLayer{base::path_text(link->first), std::move(link->second)});
  }
  return layers;
}

DriverResult<void> append_file_chain(Layers& stack, const fs::path& path, FileConfig record,
                                     const EnvSource& env) {
  auto chain = BASE_TRY(resolve_extends_chain(path, std::move(record), env));
  // The whole chain is resolved before anything is appended, so a failure adds none of its layers
  // to the stack.
  for (ConfigLayer& layer : chain) stack.push_back(std::move(layer));
  return {};
}

bool set_and_not_empty(const std::optional<std::string>& value) {
  return value && !value->empty();
}

DriverResult<void> append_user_file(Layers& stack, const ConfigSearch& search) {
  fs::path path;
  if (auto named = read_env_text(search.env, "BRIDLEWICK_CONFIG")) {
    // Checked ahead of the read because read_config_file treats a missing file as no
    // configuration. Without this, a mistyped path in the variable would be ignored silently.
    if (!is_regular_target(*named)) {
      return std::unexpected(driver_errors::ConfigFileInvalid{
          *named, fmt::format("{} points at a file that does not exist", "BRIDLEWICK_CONFIG")});
    }
    path = *named;
  } else if (auto xdg = search.env("XDG_CONFIG_HOME"); set_and_not_empty(xdg)) {
    // The first variable that is set and not empty decides the place alone: if XDG_CONFIG_HOME is
    // set but holds no such file, the one under HOME is not tried.
    path = fs::path(*xdg) / "bridlewick" / "config.toml";
  } else if (auto home = search.env("HOME"); set_and_not_empty(home)) {
    path = fs::path(*home) / ".config" / "bridlewick" / "config.toml";
  } else {
    return {};
  }
  auto record = BASE_TRY(read_config_file(path, search.env));
  if (!record) return {};
  return append_file_chain(stack, path, std::move(*record), search.env);
}

std::optional<fs::path> find_project_candidate(fs::path directory, const ConfigSearch& search,
                                               unsigned uid) {
  while (true) {
    // The plain name goes before the dotted one in each folder. A candidate that fails the check
    // is warned about and passed over, so the other name, and then the folders above, still get
    // their turn.
    for (const char* name : {"bridlewick.toml", ".bridlewick.toml"}) {
      fs::path candidate = directory / name;
      if (!is_regular_target(candidate)) continue;
      if (auto reason = untrusted_config_reason(candidate, uid)) {
        search.warn(fmt::format("bridlewick: warning: ignoring project config file `{}`: {}",
                                base::path_text(candidate), *reason));
        continue;
      }
      return candidate;
    }
    // The parent of the root is the root itself, so without this stop the walk would never end. A
    // relative start ends on the next line instead: `a/b` goes to `a`, then to the empty path,
    // which looks in the working directory once.
    if (!directory.has_relative_path() && directory.has_root_path()) return std::nullopt;
    if (directory.empty()) return std::nullopt;
    directory = directory.parent_path();
  }
}

DriverResult<void> append_project_file(Layers& stack, const fs::path& start_dir,
                                       const ConfigSearch& search) {
  // The effective user is the default owner; `owner_uid` replaces it when the search sets one.
  const unsigned uid = search.owner_uid.value_or(static_cast<unsigned>(::geteuid()));
  fs::path directory = start_dir;
  while (true) {
    std::optional<fs::path> found = find_project_candidate(directory, search, uid);
    if (!found) return {};
    auto record = BASE_TRY(read_config_file(*found, search.env));
    // The file was there a moment ago, so this covers one removed between the search and the read;
    // no project layer is added.
    if (!record) return {};
    std::optional<Untrusted> untrusted;
    auto chain = BASE_TRY(expand_chain(*found, std::move(*record), uid, &untrusted, search.env));
    if (!untrusted) {
      for (ConfigLayer& layer : chain) stack.push_back(std::move(layer));
      return {};
    }
    search.warn(fmt::format(
        "bridlewick: warning: ignoring project config file `{}`: its `extends` chain reaches `{}`, "
        "and {}",
        base::path_text(*found), base::path_text(untrusted->path), untrusted->reason));
    // Passed over like an unusable candidate: the walk goes on above its directory.
    fs::path parent = found->parent_path();
    // The file lay in the root or had no folder part, so there is nowhere further up to look.
    if (parent.empty() || (!parent.has_relative_path() && parent.has_root_path())) return {};
    directory = parent.parent_path();
  }
}

}  // namespace

ConfigSearch live_config_search() {
  ConfigSearch search;
  search.env = [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a null-terminated name, which a string_view does not promise, hence the
    // temporary string.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  search.warn = warn_to_stderr;
  return search;
}

DriverResult<FileConfig> parse_config_layer(const fs::path& path, std::string_view text) {
  return parse_config_layer(path, text, live_config_search().env);
}

DriverResult<FileConfig> parse_config_layer(const fs::path& path, std::string_view text,
                                            const EnvSource& env) {
  auto config = parse_file_config(text);
  if (!config) {
    return std::unexpected(driver_errors::ConfigFileInvalid{
        base::path_text(path), std::move(config.error().detail), std::move(config.error().place)});
  }
  // The folder made absolute now: a relative one is the process's working directory's.
  std::error_code ec;
  // A bare file name has no parent, so its folder is the working directory.
  fs::path folder =
      path.has_parent_path() ? fs::absolute(path.parent_path(), ec) : fs::current_path(ec);
  if (ec) folder.clear();
  const std::optional<std::string> home = read_env_text(env, "HOME");
  // Done for each file on its own, while its folder is still known; once load_config has merged
  // the layers, nothing ties a relative executable path to the file it came from.
  auto anchored = anchor_bins(*config, folder, home);
  if (!anchored) return std::unexpected(invalid(path, std::move(anchored.error())));
  return std::move(*config);
}

DriverResult<std::optional<FileConfig>> read_config_file(const fs::path& path) {
  return read_config_file(path, live_config_search().env);
}

DriverResult<std::optional<FileConfig>> read_config_file(const fs::path& path,
                                                         const EnvSource& env) {
  auto text = base::read_file_utf8(path);
  if (!text) {
    // Only a missing file becomes an empty result; other read failures, such as denied permission,
    // are errors.
    if (text.error().os_error == ENOENT) return std::nullopt;
    return std::unexpected(driver_errors::ConfigFileRead{base::path_text(path), text.error()});
  }
  auto config = BASE_TRY(parse_config_layer(path, *text, env));
  return std::optional<FileConfig>(std::move(config));
}

DriverResult<std::vector<ConfigLayer>> resolve_extends_chain(const fs::path& path,
                                                             FileConfig record) {
  return resolve_extends_chain(path, std::move(record), live_config_search().env);
}

DriverResult<std::vector<ConfigLayer>> resolve_extends_chain(const fs::path& path,
                                                             FileConfig record,
                                                             const EnvSource& env) {
  // No owner is passed, so files named explicitly and the user's own file skip the ownership
  // check. The null pointer is never written through, as that happens only in the branch where an
  // owner is set.
  return expand_chain(path, std::move(record), std::nullopt, nullptr, env);
}

DriverResult<std::vector<ConfigLayer>> collect_config_layers(
    const std::vector<fs::path>& explicit_paths, bool no_config, const fs::path& start_dir,
    const ConfigSearch& search) {
  if (no_config) return Layers{};
  // Any value read here other than exactly `0` or `false` turns configuration off. Like
  // `no_config`, this returns before the environment layer is built, so overrides from the
  // environment are dropped too.
  if (auto off = read_env_text(search.env, "BRIDLEWICK_NO_CONFIG");
      off && *off != "0" && *off != "false") {
    return Layers{};
  }
  Layers stack;
  if (!explicit_paths.empty()) {
    // Named files replace the user and project search altogether and are stacked in the order
    // given. Each must be readable: here a missing file is an error.
    for (const fs::path& path : explicit_paths) {
      auto text = base::read_file_utf8(path);
      if (!text) {
        return std::unexpected(driver_errors::ConfigFileRead{base::path_text(path), text.error()});
      }
      auto record = BASE_TRY(parse_config_layer(path, *text, search.env));
      BASE_TRY_VOID(append_file_chain(stack, path, std::move(record), search.env));
    }
  } else {
    BASE_TRY_VOID(append_user_file(stack, search));
    BASE_TRY_VOID(append_project_file(stack, start_dir, search));
  }
  auto env_layer = build_env_layer(search.env);
  if (!env_layer) {
    return std::unexpected(driver_errors::EnvOverrideInvalid{std::move(env_layer.error())});
  }
  // An empty inner value means there is no environment layer, so no source is listed for it.
  if (*env_layer) {
    stack.push_back(ConfigLayer{std::string(kEnvironmentSource), std::move(**env_layer)});
  }
  return stack;
}

DriverResult<std::vector<ConfigLayer>> collect_config_layers(
    const std::vector<fs::path>& explicit_paths, bool no_config, const fs::path& start_dir) {
  return collect_config_layers(explicit_paths, no_config, start_dir, live_config_search());
}

DriverResult<LoadedConfig> load_config(const std::vector<fs::path>& explicit_paths, bool no_config,
                                       const fs::path& start_dir, const ConfigSearch& search) {
  auto layers = BASE_TRY(collect_config_layers(explicit_paths, no_config, start_dir, search));
  LoadedConfig loaded;
  for (ConfigLayer& layer : layers) {
    // Folds from the first layer to the last, starting from a default record, which is also the
    // result when there are no layers. `sources` keeps the same order as the stack.
    loaded.config = merge_config_layer(std::move(loaded.config), std::move(layer.config));
    loaded.sources.push_back(std::move(layer.source));
  }
  return loaded;
}

DriverResult<LoadedConfig> load_config(const std::vector<fs::path>& explicit_paths, bool no_config,
                                       const fs::path& start_dir) {
  return load_config(explicit_paths, no_config, start_dir, live_config_search());
}

std::optional<std::string> untrusted_config_reason(const std::filesystem::path& path,
                                                   unsigned owner_uid) {
  struct stat info {};
  // A file that cannot be examined is left to the reader, which reports why it cannot be read.
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  if (info.st_uid != owner_uid) {
    return fmt::format("it is owned by uid {}, not by the current user (uid {})", info.st_uid,
                       owner_uid);
  }
  // Mode 0644 passes, while 0664 has the group write bit 0020 set and is refused. The mask in the
  // message drops the file type bits, so 0100664 is shown as 0664.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fmt::format("it is writable by group or others (mode {:04o})", info.st_mode & 07777);
  }
  return std::nullopt;
}

}  // namespace bridlewick
