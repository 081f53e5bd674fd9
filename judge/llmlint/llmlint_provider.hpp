#pragma once

// A judge whose whole verdict is one run of the llmlint linter over the worker's tree: labelled
// with the judge, the session and the turn, passed or failed by its exit code, summarised by the
// first non-blank line of its report. And the version probe run while the provider tree is
// built.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "judge/bridge/bridge_state.hpp"
#include "judge/engine/queries.hpp"
#include "judge/engine/transcript.hpp"
#include "judge/error/provider_error.hpp"
#include "judge/evidence/evidence_context.hpp"
#include "judge/llmlint/llmlint_kind.hpp"
#include "judge/provider_base/role_results.hpp"

namespace vantorel {

struct LlmlintProvider;

// The first release whose `lint` takes `--label`.
inline constexpr std::string_view kLlmlintMinVersion = "0.4.3";

// Exit 0: the summary line. Exit 1: the whole report for the worker and its summary line.
struct LlmlintVerdict {
  struct Pass {
    std::string summary;
    bool operator==(const Pass&) const = default;
  };
  struct Fail {
    std::string report;
    std::string summary;
    bool operator==(const Fail&) const = default;
  };
  std::variant<Pass, Fail> value;
  bool operator==(const LlmlintVerdict&) const = default;
};

// Fits the provider tree's probe seam: success when `bin --version` names 0.4.3 or newer first.
// Leaves no record of the child it ran.
std::expected<void, ProviderError> probe_llmlint_version(const LlmlintProvider& provider);

// One `lint` over `worktree` under the role word ("judge" or "supervise"), labelled with the
// provider's session, its label ("llmlint" without one) and `turn`. A run that completed leaves
// its last-run state and one run record, whatever its verdict.
std::expected<LlmlintVerdict, ProviderError> run_llmlint_judge(LlmlintProvider& provider,
                                                               std::string_view role,
                                                               const std::string& worktree,
                                                               std::uint64_t turn);

// What a completed `lint` run printed, read: exit 0 passes with the first non-blank line of the
// report (standard output) as its summary; exit 1 fails with the report, its end trimmed, and
// that summary. Another end, or a report without a non-blank line, is the role's error.
std::expected<LlmlintVerdict, ProviderError> read_llmlint_verdict(std::string_view role,
                                                                  int raw_status,
                                                                  std::string_view stdout_bytes,
                                                                  std::string_view stderr_bytes);

// The id of the first "See full results with `llmlint history {id}`" line of standard error.
std::optional<std::string> llmlint_history_id(std::string_view stderr_bytes);

std::optional<std::string> first_nonblank_line(std::string_view text);
std::optional<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> parse_version_triple(
    std::string_view text);
// Standard error, then standard output, each trimmed and only when not empty; "(no output)"
// for neither; cut at 4096 characters with " […]".
std::string describe_llmlint_output(std::string_view stderr_bytes, std::string_view stdout_bytes);

// The refusal of a role or query an llmlint judge does not serve, `what` saying which ("runs no
// agent turn", "scores no number", ...): `Invalid`, naming the two it does serve.
ProviderError llmlint_refusal(std::string_view what);

// A boolean judgement over the evidence's worktree, the turn being the conversation's number of
// assistant messages: true for a pass, the summary as its reason. A numeric query, or evidence
// without a worktree, is refused before anything runs.
std::expected<JudgePayload, ProviderError> llmlint_judge(
    LlmlintProvider& provider, const JudgeQuery& query,
    const std::vector<TranscriptMessage>& conversation, const EvidenceContext& evidence);

// The completion decision over the supervisor input's worktree: a pass completes with the summary
// as reason; a fail hands the whole report to the worker, with the summary as reason.
std::expected<SupervisorReply, ProviderError> llmlint_supervise(LlmlintProvider& provider,
                                                                const SupervisorQuery& query);

// What the engine's provider operations do with an llmlint provider. `reset` leaves the last run.
void reset_llmlint_provider(LlmlintProvider& provider);
// Moves the last run out, leaving none.
std::optional<JudgeTurnState> take_llmlint_turn_state(LlmlintProvider& provider);
void set_llmlint_label(LlmlintProvider& provider, std::string label);
void set_llmlint_session(LlmlintProvider& provider, std::optional<std::string> session);

}  // namespace vantorel
