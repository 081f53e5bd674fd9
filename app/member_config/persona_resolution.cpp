// Finding the persona a member names: the graph's personas directory, a path or URL, or the
// personas this program ships.
#include "app/member_config/persona_resolution.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/member_config/join_normalized.hpp"
#include "app/persona/persona.hpp"
#include "app/persona/shipped_personas.hpp"
#include "base/error/try.hpp"
#include "base/fs/os_error.hpp"
#include "base/text/quote.hpp"
#include "base/text/utf8.hpp"

namespace tessaloom {
namespace {

// The stem of the reference's last component, when it has a normal one.
std::optional<std::string> label_from_reference(const std::string& reference) {
  // "personas/strict.yaml" gives "strict", and "a.b.yaml" gives "a.b" because only the last suffix
  // goes. A name whose only dot comes first, such as ".strict", is kept whole. A reference ending
  // in a slash has an empty last component and so no label.
  const std::filesystem::path path(reference);
  const std::filesystem::path last = path.filename();
  const std::string name = last.string();
  if (name.empty() || name == "." || name == ".." || !base::is_valid_utf8(name)) {
    return std::nullopt;
  }
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

}  // namespace

AppResult<std::optional<std::string>> check_persona_catalog(const MemberConfigRequest& request) {
  // An empty optional is success and means the graph names no catalog. Callers must tell it apart
  // from the error result.
  if (!request.personas) return std::optional<std::string>{};
  std::string catalog = join_normalized(request.base_dir, *request.personas);
  // opendir stops at the first NUL and would open a shorter path than the one written, so such a
  // path never reaches it. The message below then uses a fixed text, as errno was not set.
  DIR* dir = catalog.find('\0') == std::string::npos ? ::opendir(catalog.c_str()) : nullptr;
  if (dir == nullptr) {
    const std::string cause =
        catalog.find('\0') != std::string::npos ? base::kNulInPathText : base::os_error_text(errno);
    return std::unexpected(config_error(fmt::format(
        "this graph's persona catalog ({}) is not a directory this run can read ({}), so every "
        "name a member gives would resolve to a shipped persona or to nothing",
        catalog, cause)));
  }
  ::closedir(dir);
  return std::optional<std::string>(std::move(catalog));
}

// A plain name is looked up in the catalog and among the shipped personas, anything else as a
// reference. The text found is then checked by check_persona. A member without a persona gets an
// empty result, but only after the catalog check.
AppResult<ResolvedPersona> resolve_persona(const std::optional<std::string>& persona,
                                           const MemberConfigRequest& request, RefCache& cache) {
  auto catalog = BASE_TRY(check_persona_catalog(request));
  if (!persona) return ResolvedPersona{};
  const std::string& p = *persona;

  std::string text;
  // Names the source for check_persona and follows the file really read. The event label further
  // down is worked out separately.
  std::string label = p;
  bool found = false;
  if (is_valid_persona_name(p)) {
    const auto shipped = shipped_persona_text(p);
    if (catalog) {
      const std::string candidate = (std::filesystem::path(*catalog) / (p + ".yaml")).string();
      struct stat st {};
      // A directory or other special file called <name>.yaml counts as not in the catalog. Only
      // ENOENT means absent: another failure is refused, so an unreadable entry cannot silently
      // give way to a shipped persona of that name.
      bool in_catalog = false;
      if (::stat(candidate.c_str(), &st) == 0) {
        in_catalog = S_ISREG(st.st_mode);
      } else if (errno != ENOENT) {
        return std::unexpected(
            config_error(fmt::format("persona {}: cannot read {} from this graph's catalog: {}",
                                     base::quote_text(p), candidate, base::os_error_text(errno))));
      }
      if (in_catalog && shipped) {
        return std::unexpected(config_error(fmt::format(
            "persona {} names both {} in this graph's catalog and one this program ships, and "
            "which of them a member runs under must not be this build's to decide: rename "
            "yours, or name it by path (`persona: {}`)",
            base::quote_text(p), candidate, candidate)));
      }
      if (in_catalog) {
        // The candidate is already joined onto the catalog, so no base directory is passed.
        auto doc = resolve_ref(cache, candidate, std::nullopt);
        if (!doc) return std::unexpected(config_error(std::move(doc.error())));
        text = (*doc)->content;
        label = candidate;
      } else if (shipped) {
        text = std::string(*shipped);
      } else {
        // A copy is sorted, which leaves the shipped list alone and gives the message a stable
        // order.
        std::vector<std::string_view> names(shipped_persona_names().begin(),
                                            shipped_persona_names().end());
        std::sort(names.begin(), names.end());
        return std::unexpected(config_error(
            fmt::format("persona {}: this graph's catalog ({}) holds no {}.yaml, and it is not one "
                        "this program "
                        "ships ({}). Name a file by path to use one from anywhere else.",
                        base::quote_text(p), *catalog, p, fmt::join(names, ", "))));
      }
      // With a catalog, a plain name has either been found or refused by here, so it never falls
      // through to a file beside the graph. Without one, a shipped persona wins over such a file.
      found = true;
    } else if (shipped) {
      text = std::string(*shipped);
      found = true;
    }
  }
  if (!found) {
    // A reference written in the graph: read next to the graph, and never a local file when
    // the graph itself came over HTTPS. A bare name with no such file is the `<name>.yaml` that
    // `persona new` writes.
    auto doc = resolve_named_ref(cache, p, request.base_dir);
    // The second attempt replaces the first result, so if both fail the error shown is the one for
    // the .yaml name.
    if (!doc && is_valid_persona_name(p)) {
      doc = resolve_named_ref(cache, p + ".yaml", request.base_dir);
      if (doc) label = p + ".yaml";
    }
    if (!doc) return std::unexpected(config_error(std::move(doc.error())));
    text = (*doc)->content;
  }
  auto checked = BASE_TRY(check_persona(text, label));
  ResolvedPersona out{std::move(checked), std::nullopt};
  // The persona's own name comes first, then the stem of the reference as the graph wrote it. With
  // neither, the label stays empty.
  out.persona_label = out.persona.name ? out.persona.name : label_from_reference(p);
  return out;
}

}  // namespace tessaloom
