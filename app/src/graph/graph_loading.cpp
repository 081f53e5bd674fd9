/*
 * Loads a graph from a reference and proves that it can be used before returning it. The text is
 * resolved, parsed as YAML, adjusted as a document, typed, validated and planned, and finally the
 * configs of its members are written to a scratch directory as a trial. The first step to fail
 * ends the load with its error. One reference cache serves the graph and its members throughout
 * the call.
 */
#include "app/graph/graph_loading.hpp"

#include <fmt/format.h>

#include "app/graph/graph_typing.hpp"
#include "app/graph/graph_validation.hpp"
#include "app/graph/judge_member_check.hpp"
#include "app/graph/member_liveness.hpp"
#include "app/graph/start_plan.hpp"
#include "app/harness/member_configs.hpp"
#include "app/paths/program_paths.hpp"
#include "app/paths/scratch_claim.hpp"
#include "base/record/record_messages.hpp"
#include "app/resolve/ref_cache.hpp"
#include "base/yaml/yaml_reader.hpp"

namespace tessaloom {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Tries out the writing of each member's configs and keeps only the success or the first error.
// Members are handled one at a time, so those after a failing one are not examined.
AppResult<void> compose_members(const GraphConfig& graph,
                                const std::optional<std::string>& base_dir, const EnvSnapshot& env,
                                const std::optional<std::string>& task, RefCache& cache) {
  auto claim = claim_scratch_dir(env, "validate");
  if (!claim) return std::unexpected(std::move(claim.error()));
  for (const auto& [name, member] : graph.members) {
    MemberConfigRequest request;
    request.base_dir = base_dir;
    if (graph.personas) request.personas = graph.personas->string();
    request.task = task;
    request.dir = ".";
    // A subdirectory per member keeps files with the same name from overwriting each other.
    request.member_dir = claim->path / name;
    request.session = "validate";
    request.harness_program = resolve_harness_program(env);
    request.version_4_or_later = graph.version >= 4;
    request.background = is_background_member(graph, name);
    auto written = write_member_configs(member, request, cache);
    if (!written) return std::unexpected(wrap_member_error(name, std::move(written.error())));
    // Only members of this kind get the extra judge check, and it runs after their configs have
    // been written successfully.
    if (const auto* judged = std::get_if<VantorelMember>(&member)) {
      if (auto checked = check_judge_member_config(*judged, request, cache, env); !checked) {
        return std::unexpected(wrap_member_error(name, std::move(checked.error())));
      }
    }
  }
  return {};  // the claim is released here, removing the directory and what was written
}

}  // namespace

AppResult<GraphConfig> load_graph(std::string_view reference,
                                  std::span<const SetOverride> overrides, bool skip_background,
                                  const EnvSnapshot& env, const std::optional<std::string>& task) {
  RefCache cache;
  auto resolved = resolve_ref(cache, reference, std::nullopt);
  if (!resolved) return std::unexpected(AppError::config(std::move(resolved.error())));
  const std::optional<std::string> base_dir = (*resolved)->dir;
  std::string_view content = (*resolved)->content;
  // The mark is dropped only at the very start, so the YAML reader sees the first real character
  // of the document.
  if (content.starts_with(kByteOrderMark)) content.remove_prefix(kByteOrderMark.size());

  auto document = base::read_yaml_value(content);
  if (!document) {
    return std::unexpected(
        AppError::config(fmt::format("{}: {}", reference, document.error().text())));
  }
  // This step and the overrides below edit the untyped document, so they must come before typing.
  // The overrides come second and therefore apply to the document as the background step left it.
  if (!skip_background) {
    if (auto background = resolve_background_members(*document, env); !background) {
      return std::unexpected(std::move(background.error()));
    }
  }
  if (auto applied = apply_set_overrides(*document, overrides); !applied) {
    return std::unexpected(std::move(applied.error()));
  }
  // Typing follows the overrides, so a value given with `--set` meets the same type and validity
  // checks as one written in the graph.
  auto graph = parse_graph_config(*document);
  if (!graph) {
    return std::unexpected(AppError::config(fmt::format("{}: {}", reference, graph.error())));
  }
  if (auto valid = validate_graph(*graph); !valid) return std::unexpected(std::move(valid.error()));
  // Only the existence of a start plan matters here; the plan itself is dropped.
  if (auto plan = plan_start_waves(*graph); !plan) {
    return std::unexpected(AppError::config(std::move(plan.error())));
  }
  if (auto composed = compose_members(*graph, base_dir, env, task, cache); !composed) {
    return std::unexpected(std::move(composed.error()));
  }
  return std::move(*graph);
}

// Keeps the inner error's text but not its category: whatever it was, the result is a
// configuration error with the quoted member name in front.
AppError wrap_member_error(std::string_view member, AppError inner) {
  return AppError::config(
      fmt::format("member {}: {}", base::quote_debug_text(member), fmt_app_error(inner)));
}

}  // namespace tessaloom
