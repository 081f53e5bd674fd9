// Loading a graph as a run or `validate` does: resolving its reference, reading the YAML, applying
// the overrides and checking the result, its members' files among it.
#include "app/graph/graph_loading.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/graph/graph_typing.hpp"
#include "app/graph/graph_validation.hpp"
#include "app/graph/judge_member_check.hpp"
#include "app/graph/judge_sessions.hpp"
#include "app/graph/member_liveness.hpp"
#include "app/graph/start_plan.hpp"
#include "app/member_config/member_configs.hpp"
#include "app/member_config/worker_config_check.hpp"
#include "app/paths/program_paths.hpp"
#include "app/paths/scratch_claim.hpp"
#include "app/resolve/ref_cache.hpp"
#include "app/run/run_env.hpp"
#include "base/error/try.hpp"
#include "base/record/record_messages.hpp"
#include "base/yaml/yaml_reader.hpp"

namespace tessaloom {
namespace {

// Composes one member's files into `request.member_dir` and checks them as its engine will read
// them; gives the label its persona gives its events.
AppResult<std::optional<std::string>> check_member_files(const Member& member,
                                                         const MemberConfigRequest& request,
                                                         RefCache& cache, const EnvSnapshot& env,
                                                         const EnvView& view) {
  // The files are written first because the checks below work on the worker configurations this
  // step gives back. The first refusal ends the check of the member.
  auto written = BASE_TRY(write_member_configs(member, request, cache));
  for (const auto& worker : written.worker_configs) {
    BASE_TRY_VOID(check_worker_config(worker, request.base_dir, cache, view));
  }
  // Only a `VantorelMember` has judges; for a `BridlewickMember` the pointer is null and the
  // worker check is all there is.
  if (const auto* judged = std::get_if<VantorelMember>(&member)) {
    BASE_TRY_VOID(check_judge_member_config(*judged, request, cache, env, view));
    BASE_TRY_VOID(check_judge_commands(*judged, view));
  }
  // A field of a local is not moved by a plain return, so without the move the label would be
  // copied.
  return std::move(written.persona_label);
}

}  // namespace

// Overrides work on the untyped YAML document, so they come before `parse_graph_config`;
// `validate_graph` then judges an overridden value just like a written one.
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
  // Goes before the `--set` overrides so that they have the last word: a member made a background
  // one here can be set back with `--set members.api.background=false`.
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

// Timeouts and judge sessions are checked before the scratch directory is claimed, so a refusal
// there leaves nothing to remove. The filter comes last because it needs the member names and
// persona labels gathered in the loop over the members.
AppResult<void> check_graph_members(const GraphConfig& graph,
                                    const std::optional<std::string>& base_dir,
                                    const EnvSnapshot& env, const std::optional<std::string>& task,
                                    RefCache& cache, const RunAdditions& run) {
  const EnvView view = member_env_view(graph.env, env);
  // The run reads its watchdog timeouts from the same view: a bad one is refused here, before
  // the run's directory exists, not after.
  if (auto timeouts = read_watchdog_timeouts(view); !timeouts) {
    return std::unexpected(std::move(timeouts.error()));
  }
  BASE_TRY_VOID(check_judge_sessions(graph, view));
  FilterReach reach;
  reach.labels = run.labels;
  {
    auto claim = BASE_TRY(claim_scratch_dir(env, "validate"));
    // Members come in ascending byte order of their names and the first refusal ends the check:
    // with mistakes in both `api` and `web`, only that of `api` is reported.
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
      auto persona = check_member_files(member, request, cache, env, view);
      if (!persona) return std::unexpected(wrap_member_error(name, std::move(persona.error())));
      reach.members.push_back(name);
      // `*persona` is the optional label and `**persona` its text. A member without a label adds
      // none, and two members with the same label add it once.
      if (*persona && std::find(reach.personas.begin(), reach.personas.end(), **persona) ==
                          reach.personas.end()) {
        reach.personas.push_back(**persona);
      }
    }
  }  // the claim is released here, removing the directory and what was written

  // The filter the run uses: the option's when given, whole, else the graph's.
  if (run.event_filter) {
    if (auto objection = check_filter_reach(*run.event_filter, reach)) {
      return std::unexpected(AppError::config(fmt::format("`--event-filter`: {}", *objection)));
    }
  } else if (graph.events && graph.events->filter) {
    // Reached only without `--event-filter`: when that option is given, the graph's own filter is
    // not checked at all, even if it could match nothing. An `events` key without a filter has
    // nothing to check either.
    if (auto objection = check_filter_reach(*graph.events->filter, reach)) {
      return std::unexpected(AppError::config(fmt::format("`events.filter`: {}", *objection)));
    }
  }
  return {};
}

AppResult<GraphConfig> load_graph(std::string_view reference,
                                  std::span<const SetOverride> overrides, bool skip_background,
                                  const EnvSnapshot& env, const std::optional<std::string>& task,
                                  const RunAdditions& run) {
  // One cache serves both the graph's own reference and those of its members' files.
  RefCache cache;
  auto read = BASE_TRY(read_graph(cache, reference, overrides, skip_background, env));
  // The plan is made only for its error and then dropped. It comes before the member checks, so a
  // graph that cannot be planned is refused before any file is written.
  if (auto plan = plan_start_waves(read.graph); !plan) {
    return std::unexpected(AppError::config(std::move(plan.error())));
  }
  BASE_TRY_VOID(check_graph_members(read.graph, read.base_dir, env, task, cache, run));
  return std::move(read.graph);
}

// The result is a configuration error whatever kind `inner` was; the inner error lives on only as
// text.
AppError wrap_member_error(std::string_view member, AppError inner) {
  return AppError::config(
      fmt::format("member {}: {}", base::quote_debug_text(member), fmt_app_error(inner)));
}

}  // namespace tessaloom
