// Loading a graph as a run or `validate` does: resolving its reference, reading the YAML, applying
// the overrides and checking the result.
#include "app/graph/graph_loading.hpp"

#include <fmt/format.h>

#include "app/graph/graph_typing.hpp"
#include "app/graph/graph_validation.hpp"
#include "app/graph/judge_member_check.hpp"
#include "app/graph/member_liveness.hpp"
#include "app/graph/start_plan.hpp"
#include "app/member_config/member_configs.hpp"
#include "app/paths/program_paths.hpp"
#include "app/paths/scratch_claim.hpp"
#include "app/resolve/ref_cache.hpp"
#include "base/error/try.hpp"
#include "base/record/record_messages.hpp"
#include "base/yaml/yaml_reader.hpp"

namespace tessaloom {
namespace {

AppResult<void> compose_members(const GraphConfig& graph,
                                const std::optional<std::string>& base_dir, const EnvSnapshot& env,
                                const std::optional<std::string>& task, RefCache& cache) {
  auto claim = BASE_TRY(claim_scratch_dir(env, "validate"));
  for (const auto& [name, member] : graph.members) {
    MemberConfigRequest request;
    request.base_dir = base_dir;
    if (graph.personas) request.personas = graph.personas->string();
    request.task = task;
    request.dir = ".";
    request.member_dir = claim.path / name;
    request.session = "validate";
    request.harness_program = resolve_harness_program(env);
    request.version_4_or_later = graph.version >= 4;
    request.background = is_background_member(graph, name);
    auto written = write_member_configs(member, request, cache);
    if (!written) return std::unexpected(wrap_member_error(name, std::move(written.error())));
    if (const auto* judged = std::get_if<VantorelMember>(&member)) {
      if (auto checked = check_judge_member_config(*judged, request, cache, env); !checked) {
        return std::unexpected(wrap_member_error(name, std::move(checked.error())));
      }
    }
  }
  return {};  // the claim is released here, removing the directory and what was written
}

}  // namespace

AppResult<ReadGraph> read_graph(RefCache& cache, std::string_view reference,
                                std::span<const SetOverride> overrides, bool skip_background,
                                const EnvSnapshot& env) {
  auto resolved = resolve_ref(cache, reference, std::nullopt);
  if (!resolved) return std::unexpected(AppError::config(std::move(resolved.error())));
  ReadGraph read;
  read.base_dir = (*resolved)->dir;
  auto document = base::read_yaml_value((*resolved)->content);
  if (!document) {
    return std::unexpected(
        AppError::config(fmt::format("{}: {}", reference, document.error().text())));
  }
  if (!skip_background) {
    BASE_TRY_VOID(resolve_background_members(*document, env));
  }
  BASE_TRY_VOID(apply_set_overrides(*document, overrides));
  auto graph = parse_graph_config(*document);
  if (!graph) {
    return std::unexpected(AppError::config(fmt::format("{}: {}", reference, graph.error())));
  }
  BASE_TRY_VOID(validate_graph(*graph));
  read.graph = std::move(*graph);
  return read;
}

AppResult<GraphConfig> load_graph(std::string_view reference,
                                  std::span<const SetOverride> overrides, bool skip_background,
                                  const EnvSnapshot& env, const std::optional<std::string>& task) {
  RefCache cache;
  auto read = BASE_TRY(read_graph(cache, reference, overrides, skip_background, env));
  if (auto plan = plan_start_waves(read.graph); !plan) {
    return std::unexpected(AppError::config(std::move(plan.error())));
  }
  BASE_TRY_VOID(compose_members(read.graph, read.base_dir, env, task, cache));
  return std::move(read.graph);
}

AppError wrap_member_error(std::string_view member, AppError inner) {
  return AppError::config(
      fmt::format("member {}: {}", base::quote_debug_text(member), fmt_app_error(inner)));
}

}  // namespace tessaloom
