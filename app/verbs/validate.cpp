// The `validate` verb: loads a graph as a run would and says whether it holds.
#include "app/verbs/validate.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "app/graph/graph_loading.hpp"
#include "app/program/libcrypto_check.hpp"
#include "base/cmdline/command_spec.hpp"
#include "base/cmdline/matches.hpp"
#include "base/error/try.hpp"
#include "base/text/quote.hpp"

namespace tessaloom {

using base::cmdline::CommandSpec;
using base::cmdline::Matches;
using base::cmdline::positional;

CommandSpec define_validate(CommandSpec command) {
  return std::move(command).arg(
      positional("graph", "GRAPH", "The graph config, by path or URL").is_required());
}

ReadResult<ValidateArgs> read_validate_args(const Matches& matches) {
  auto graph = BASE_TRY(read_required_text(matches, "graph"));
  return ValidateArgs{std::move(graph)};
}

VerbResult validate_verb(const ValidateArgs& args, const VerbContext& context) {
  // The graph's documents are read as a run reads them, digests and all.
  BASE_TRY_VOID(require_libcrypto("validate"));
  return validate_command(args, context.env, context.out);
}

AppResult<std::uint32_t> validate_command(const ValidateArgs& args, const EnvSnapshot& env,
                                          std::ostream& out) {
  const std::optional<std::string> task{std::string(kValidateTask)};
  auto graph = BASE_TRY(load_graph(args.graph, {}, /*skip_background=*/true, env, task));
  // The name is the document's, and a document may come from anyone: shown, never obeyed.
  out << fmt::format("{}: {} member(s) OK\n",
                     base::visible_controls(graph.name, base::VisibleLines::folded),
                     graph.members.size());
  out.flush();
  return 0;
}

}  // namespace tessaloom
