// The environment the configuration gives a harness identity's children, including a
// variant's private KEY=VALUE file, which must not be readable by anyone but its owner.
#include "driver/io/adapters/harness_env.hpp"

#include <sys/stat.h>

#include "base/error/try.hpp"
#include "base/fs/file_read.hpp"
#include "base/text/utf8.hpp"
#include "driver/domain/adapters/selection/identity_settings.hpp"
#include "driver/domain/config/config_validation.hpp"
#include "driver/io/config/config_loader.hpp"

namespace bridlewick {

namespace {

namespace fs = std::filesystem;

// Pairs are appended and never merged. As the later pair of a name wins, the order of the calls is
// the order of precedence.
void add_map(EnvPairs& out, const StringMap& map) {
  for (const auto& [name, value] : map) out.emplace_back(name, value);
}

// Pairs go straight into `out`, so an error at a later line leaves the earlier lines' pairs there;
// the caller returns the error and drops them.
DriverResult<void> read_env_file(EnvPairs& out, const fs::path& path) {
  std::string shown = base::path_text(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(
        DriverError{driver_errors::VariantEnvFileRead{shown, base::FsError::from_errno(errno)}});
  }
  // One comparison tests both the file type and the group and other bits. Mode 0600 leaves just
  // the regular-file type and passes; 0640 leaves the extra bit 040 and is refused. The owner's
  // own bits are not looked at.
  if ((st.st_mode & (S_IFMT | 077)) != S_IFREG) {
    return std::unexpected(DriverError{driver_errors::VariantEnvFileMode{shown}});
  }
  auto text = base::read_file_utf8(path);
  if (!text) {
    base::FsError error = text.error();
    return std::unexpected(DriverError{driver_errors::VariantEnvFileRead{shown, error}});
  }
  std::string_view rest = *text;
  // Blank and comment lines are counted too, so the number in an error is the line's place in the
  // file.
  for (std::size_t number = 1; !rest.empty(); ++number) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    std::string_view trimmed = base::trim_white_space(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    std::size_t eq = trimmed.find('=');
    // A value may be empty or hold further "=" signs, and quotes stay part of it: `A="x"` keeps
    // both. A NUL is refused because environment strings end at the first one.
    if (eq == std::string_view::npos || !is_env_var_name(trimmed.substr(0, eq)) ||
        trimmed.substr(eq + 1).find('\0') != std::string_view::npos) {
      return std::unexpected(DriverError{driver_errors::VariantEnvFileLine{number, shown}});
    }
    out.emplace_back(std::string(trimmed.substr(0, eq)), std::string(trimmed.substr(eq + 1)));
  }
  return {};
}

// A value that is not UTF-8 is treated like an unset variable; an empty one is returned as it is.
std::optional<std::string> unicode_env(const EnvSource& env, const std::string& name) {
  auto value = env(name);
  if (!value || !base::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace

DriverResult<EnvPairs> resolve_variant_env(const FileConfig& config, std::string_view identity,
                                           const fs::path& cwd, const EnvSource& env) {
  EnvPairs out;
  add_map(out, config.env);
  // Without a colon the whole identity is the key; `codex:work` looks up `codex`.
  if (auto it = config.harness.find(std::string(identity.substr(0, identity.find(':'))));
      it != config.harness.end()) {
    add_map(out, it->second.env);
  }
  const VariantConfig* variant = find_identity_settings(config, identity);
  // An identity without settings of its own gets just the shared pairs added so far.
  if (variant == nullptr) return out;
  if (variant->env_file) {
    fs::path file = *variant->env_file;
    if (file.is_relative()) file = cwd / file;
    BASE_TRY_VOID(read_env_file(out, file));
  }
  // Added after the file so that the variant's `env` overrides it; the indirections come last and
  // override both.
  add_map(out, variant->env);
  for (const auto& [name, source] : variant->env_from) {
    auto value = unicode_env(env, source);
    // One unset source fails the whole resolution. The error names the variable that was to be
    // read, not the one it was meant to fill.
    if (!value) {
      return std::unexpected(DriverError{driver_errors::VariantEnvIndirectionUnset{source}});
    }
    out.emplace_back(name, std::move(*value));
  }
  return out;
}

DriverResult<EnvPairs> resolve_variant_env(const FileConfig& config, std::string_view identity,
                                           const fs::path& cwd) {
  return resolve_variant_env(config, identity, cwd, live_config_search().env);
}

std::optional<MissingEnvFromPath> find_missing_env_from_path(const FileConfig& config,
                                                             std::string_view identity,
                                                             const EnvSource& env) {
  const VariantConfig* variant = find_identity_settings(config, identity);
  if (variant == nullptr) return std::nullopt;
  for (const auto& [name, source] : variant->env_from) {
    auto value = unicode_env(env, source);
    // Unset sources are passed over here, since `resolve_variant_env` reports them. A relative
    // value is not taken for a path.
    if (!value || !value->starts_with('/')) continue;
    struct stat st {};
    if (::stat(value->c_str(), &st) != 0) return MissingEnvFromPath{name, source, *value};
  }
  return std::nullopt;
}

DriverResult<EnvPairs> parse_env_pairs(const std::vector<std::string>& texts) {
  EnvPairs out;
  for (const std::string& text : texts) {
    std::size_t eq = text.find('=');
    // Unlike a `--bin` text, a pair may have an empty value: `A=` sets `A` to "", while `=x` is
    // refused.
    if (eq == std::string::npos || eq == 0) {
      return std::unexpected(DriverError{driver_errors::EnvPairInvalid{text}});
    }
    out.emplace_back(text.substr(0, eq), text.substr(eq + 1));
  }
  return out;
}

}  // namespace bridlewick
