/*
 * Loads a graph with a fixed task text in place of a user's and prints its name and member count;
 * a load error goes back to the caller unchanged and nothing is printed.
 */
#include "app/verbs/validate.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "app/graph/graph_loading.hpp"

namespace tessaloom {

AppResult<std::uint32_t> validate_command(const ValidateArgs& args, const EnvSnapshot& env,
                                          std::ostream& out) {
  const std::optional<std::string> task{std::string(kValidateTask)};
  auto graph = load_graph(args.graph, {}, /*skip_background=*/true, env, task);
  if (!graph) return std::unexpected(std::move(graph.error()));
  out << fmt::format("{}: {} member(s) OK\n", graph->name, graph->members.size());
  out.flush();
  return 0;
}

}  // namespace tessaloom
