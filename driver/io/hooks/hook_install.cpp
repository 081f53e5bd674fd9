// Installation of a pre-tool hook into a harness's own files. Every file is merged rather than
// overwritten, a file that cannot be parsed is never touched, and each write lands whole through
// a temporary sibling and a rename, so a harness reading concurrently sees old or new content.
#include "driver/io/hooks/hook_install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <system_error>

#include "base/error/try.hpp"
#include "base/fs/atomic_write.hpp"
#include "base/fs/file_read.hpp"
#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/json/json_writer.hpp"

namespace bridlewick {

namespace fs = std::filesystem;
using base::Json;

namespace {

std::string text_of(const fs::path& path) {
  // Converts through base::path_text so that a path in an error reads the same way as the paths
  // the rest of the driver prints.
  return base::path_text(path);
}

// The file's bytes; none when it does not exist.
DriverResult<std::optional<std::string>> read_existing(const fs::path& path) {
  auto bytes = base::read_file(path);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  // Only ENOENT counts as "no file". Any other failure, such as EACCES, stays an error, because a
  // caller told "none" would go on to create the file and replace content it never saw.
  if (bytes.error().os_error == ENOENT) return std::optional<std::string>();
  return std::unexpected(
      DriverError(driver_errors::HarnessConfigRead{text_of(path), bytes.error()}));
}

// For JSON that comes from the harness descriptors, never from the user's disk. A debug build
// stops on bad text; with asserts compiled out the result is an empty object, so the caller still
// merges into something valid.
Json parse_registry_json(std::string_view text) {
  auto value = base::parse_json(text);
  assert(value && "registry seed/manifest is valid JSON (test-pinned)");
  if (!value) return Json::object();
  return std::move(*value);
}

// Parent directories, then "bridlewick.tmp" beside the target, then the rename. The temporary
// name is opened without following a link in its place, and a file being replaced keeps its
// permission bits, so a private settings file stays private.
DriverResult<void> replace_file(const fs::path& path, std::string_view bytes) {
  // Wraps an errno value in the write error, always naming the target rather than the temporary
  // file, since the target is the path the user knows.
  auto fail = [&](int err) {
    return std::unexpected(DriverError(
        driver_errors::HarnessConfigWrite{text_of(path), base::FsError::from_errno(err)}));
  };
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(ec.value());
  }
  // The temporary file shares the target's directory so that the rename stays within one
  // filesystem. A bare file name has an empty parent, so "hooks.json" is written through
  // "./bridlewick.tmp".
  const fs::path temp = (parent.empty() ? fs::path(".") : parent) / "bridlewick.tmp";
  mode_t mode = 0666;
  struct stat existing {};
  // Masking with 07777 drops the file type and keeps the permission bits: st_mode 0100600 gives
  // 0600. When there is no target, stat fails, mode stays 0666 and `existing` stays zeroed, so the
  // S_ISREG test below is false for a new file.
  if (::stat(path.c_str(), &existing) == 0) mode = existing.st_mode & 07777;
  ::unlink(temp.c_str());
  if (auto written = base::write_new_file(temp, bytes, mode, S_ISREG(existing.st_mode)); !written) {
    // A write error can carry no errno (0). EIO stands in for it, so the reported error never
    // reads as success.
    return fail(written.error().os_error != 0 ? written.error().os_error : EIO);
  }
  // Until this step the target is untouched, so a failure above leaves the old content in place.
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
  return {};
}

bool is_existing_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Settles which settings file to merge into: the first alternative name that exists as a regular
// file wins, in the order listed, and the default name is used only when none does. This keeps the
// hook in the file the project already has instead of creating a second one beside it.
fs::path json_settings_target(const fs::path& dir, const SettingsFile& file) {
  for (std::string_view alternative : file.alternative_names) {
    const fs::path candidate = dir / alternative;
    if (is_existing_regular_file(candidate)) return candidate;
  }
  return dir / file.file;
}

// The result is a file for every kind but PluginManifestHook, where it is the plugin's own
// directory and install_harness_hooks appends the file names. With name "x", a JsPluginHook gives
// `<dir>/<directory>/x.js` and a PluginManifestHook gives `<dir>/<directory>/x`.
fs::path project_target(const fs::path& dir, const HarnessDescriptor& descriptor,
                        const HookInstall& install, const std::string& name) {
  return std::visit(
      [&](const auto& kind) -> fs::path {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, JsonSettingsHook>) {
          assert(descriptor.sync_file && "SameFile hooks require a sync config file");
          if (!descriptor.sync_file) return dir;
          return json_settings_target(dir, *descriptor.sync_file);
        } else if constexpr (std::is_same_v<Kind, HooksFileHook>) {
          return dir / fill_name(kind.file, name);
        } else if constexpr (std::is_same_v<Kind, PluginManifestHook>) {
          return dir / kind.directory / name;
        } else {
          return dir / kind.directory / (name + ".js");
        }
      },
      install);
}

DriverResult<fs::path> user_global_target(const UserGlobalScope& scope,
                                          const HarnessDescriptor& descriptor,
                                          const std::string& name) {
  // Both halves are needed: the path template and the base it hangs from. A descriptor with only
  // one of them has no global location.
  if (!descriptor.user_hook_path || !descriptor.user_hook_base) {
    return std::unexpected(
        DriverError(driver_errors::NoGlobalHookLocation{std::string(descriptor.id)}));
  }
  fs::path base_dir;
  if (*descriptor.user_hook_base == UserHookBase::Home) {
    if (!scope.home) {
      return std::unexpected(
          DriverError(driver_errors::GlobalHookDirUnresolved{std::string(descriptor.id), "HOME"}));
    }
    // A Home harness never consults config_home, even when it is set.
    base_dir = *scope.home;
  } else if (scope.config_home && !scope.config_home->empty()) {
    base_dir = *scope.config_home;
  } else if (scope.home) {
    base_dir = fs::path(*scope.home) / ".config";
  } else {
    return std::unexpected(DriverError(driver_errors::GlobalHookDirUnresolved{
        std::string(descriptor.id), "XDG_CONFIG_HOME or HOME"}));
  }
  return base_dir / fill_name(*descriptor.user_hook_path, name);
}

// A shim is program text with nothing to merge, so it is compared and replaced as a whole.
// Identical text is Unchanged and is not rewritten, which makes a repeated installation a no-op.
DriverResult<InstalledFile> write_shim(const fs::path& path, const std::string& text,
                                       bool plan_only) {
  auto existing = BASE_TRY(read_existing(path));
  WriteStatus status = !existing           ? WriteStatus::Created
                       : *existing == text ? WriteStatus::Unchanged
                                           : WriteStatus::Updated;
  if (!plan_only && status != WriteStatus::Unchanged) BASE_TRY_VOID(replace_file(path, text));
  return InstalledFile{path, status};
}

}  // namespace

DriverResult<InstalledFile> write_merged_json_file(const fs::path& path, const Json& value,
                                                   std::optional<std::string_view> seed,
                                                   bool plan_only) {
  auto existing = BASE_TRY(read_existing(path));
  Json merged;
  WriteStatus status = WriteStatus::Created;
  if (existing) {
    auto parsed = base::parse_json(*existing);
    // Refused before any write, and when planning too, so a plan-only call already reveals a file
    // that the real one would reject.
    if (!parsed) {
      return std::unexpected(DriverError(driver_errors::SyncUnparseable{
          text_of(path),
          "not valid JSON (" + parsed.error().render() + "); fix or remove it and re-run"}));
    }
    merged = merge_json_values(*parsed, value);
    // The comparison is between parsed values, not bytes: a file that differs from the merged
    // result only in spacing is Unchanged and keeps its own formatting.
    status = merged == *parsed ? WriteStatus::Unchanged : WriteStatus::Updated;
  } else {
    // The seed matters only here. An existing file is never topped up from it, and a file built
    // from it is reported as Created.
    merged = merge_json_values(seed ? parse_registry_json(*seed) : Json::object(), value);
  }
  if (plan_only || status == WriteStatus::Unchanged) return InstalledFile{path, status};
  BASE_TRY_VOID(replace_file(path, base::to_pretty_json(merged) + "\n"));
  return InstalledFile{path, status};
}

DriverResult<std::vector<InstalledFile>> install_harness_hooks(const HookScope& scope,
                                                               const HarnessDescriptor& descriptor,
                                                               const HookSpec& spec,
                                                               bool plan_only) {
  if (!descriptor.hook_install) {
    return std::unexpected(DriverError(driver_errors::NoHookMapping{std::string(descriptor.id)}));
  }
  const HookInstall& install = *descriptor.hook_install;
  // One name serves the whole call: it fills the target path and, for a plugin, the manifest
  // template, so the two agree.
  const std::string name = hook_name(spec);
  fs::path target;
  if (const auto* project = std::get_if<ProjectScope>(&scope)) {
    target = project_target(project->dir, descriptor, install, name);
  } else {
    target = BASE_TRY(user_global_target(std::get<UserGlobalScope>(scope), descriptor, name));
  }

  std::vector<InstalledFile> files;
  // The kind of HookInstall decides how many files are handled and whether they are merged. Each
  // branch writes to the target computed above, so a change to a kind's layout must be made in
  // project_target as well.
  if (const auto* settings = std::get_if<JsonSettingsHook>(&install)) {
    Json value = nest_under_key_path(settings->key_path, render_hook_entries(spec, settings->form));
    files.push_back(BASE_TRY(write_merged_json_file(target, value, std::nullopt, plan_only)));
  } else if (const auto* hooks = std::get_if<HooksFileHook>(&install)) {
    Json value = nest_under_key_path(hooks->key_path, render_hook_entries(spec, hooks->form));
    files.push_back(BASE_TRY(write_merged_json_file(target, value, hooks->seed, plan_only)));
  } else if (const auto* plugin = std::get_if<PluginManifestHook>(&install)) {
    Json manifest = parse_registry_json(fill_name(plugin->manifest_template, name));
    // The description is set before the merge, so it goes through the same comparison as the rest
    // of the manifest. Without one, the template's own value, if it has any, stands.
    if (spec.description && manifest.is_object()) manifest["description"] = *spec.description;
    files.push_back(BASE_TRY(
        write_merged_json_file(target / "plugin.json", manifest, std::nullopt, plan_only)));
    // The plugin's second file. The manifest only describes the plugin; the hook entries go into
    // hooks/hooks.json under the same directory.
    Json value = nest_under_key_path(plugin->key_path, render_hook_entries(spec, plugin->form));
    files.push_back(BASE_TRY(
        write_merged_json_file(target / "hooks" / "hooks.json", value, std::nullopt, plan_only)));
  } else {
    // std::get throws if the variant holds anything but JsPluginHook, so a new kind of HookInstall
    // needs its own branch above this one.
    const auto& shim = std::get<JsPluginHook>(install);
    files.push_back(
        BASE_TRY(write_shim(target, render_js_shim(shim.shim_template, spec), plan_only)));
  }
  return files;
}

}  // namespace bridlewick
