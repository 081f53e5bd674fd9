// Answer loops over judge-side turns: evidence requests served between turns, verdicts and
// assessments read from the final answer, supervisor decisions asked again when unusable.
#include "judge/bridge/answer_loops.hpp"

#include <algorithm>
#include <functional>

#include "base/error/try.hpp"
#include "base/text/utf8.hpp"
#include "judge/bridge/bridge_state.hpp"
#include "judge/bridge/judge_turn.hpp"
#include "judge/evidence/git_evidence.hpp"
#include "judge/posture/judge_environment.hpp"
#include "judge/prompt/prompts.hpp"
#include "judge/verdict/supervisor_answer.hpp"
#include "judge/verdict/verdict_line.hpp"

namespace vantorel {
namespace {

// The posture for a worktree, and the instructions that only a turn with a posture gets.
std::expected<void, ProviderError> look_up_posture(BridlewickProvider& provider,
                                                   const std::optional<std::string>& worktree,
                                                   JudgeTurnPlan& plan,
                                                   std::optional<std::string>& instructions) {
  // Without a worktree this succeeds and leaves both outputs untouched: the plan gets no posture,
  // and the prompt is built without the provider's instructions.
  if (!worktree) return {};
  const auto& env_ptr = provider.state.environment;
  // A provider that was given an environment is judged by that one; otherwise the live process is
  // read on this call.
  const JudgeEnvironment env = env_ptr ? *env_ptr : live_judge_environment();
  plan.posture = BASE_TRY(
      judge_posture(JudgePostureSettings{provider.judge_config, provider.events}, *worktree, env));
  // Reached only once the posture lookup has succeeded, since BASE_TRY returns its error first.
  // The value may still be absent when the provider has no instructions configured.
  instructions = provider.instructions;
  return {};
}

// One turn's answer text, its usage added to `usage`.
EvidenceTurn turn_of(BridlewickProvider& provider, const JudgeTurnPlan& plan,
                     std::optional<Usage>& usage) {
  // The returned callable holds references to the provider, the plan and the usage total, so it
  // must not outlive them; answer_text keeps it only as a local.
  return [&provider, &plan,
          &usage](const std::string& prompt) -> std::expected<std::string, ProviderError> {
    const TurnReport report = BASE_TRY(run_bridlewick_judge_turn(provider, plan, prompt));
    const auto* result = report.picked_result();
    // A report without a picked result counts as an empty answer, not as a failed turn. The caller
    // settles what that means: an assessment is refused as blank, while verdicts and decisions go
    // to their parsers.
    if (!result) return std::string();
    // Added before the text is looked at, so a turn that gave no text still counts towards the
    // total.
    add_usage(usage, usage_if_any(result->usage));
    return result->text.value_or("");
  };
}

// Runs the prompt as a single turn, or hands the same turn function to serve_evidence_turns, which
// may call it several times. `expected`, `worktree` and `source` matter only on that second path.
std::expected<std::string, ProviderError> answer_text(
    BridlewickProvider& provider, const JudgeTurnPlan& plan, const std::string& prompt,
    EvidenceAnswer expected, bool evidence_tools, const std::optional<std::string>& worktree,
    std::string_view source, std::optional<Usage>& usage) {
  const EvidenceTurn turn = turn_of(provider, plan, usage);
  if (!evidence_tools) return turn(prompt);
  return serve_evidence_turns(prompt, expected, worktree, turn, source);
}

// The final answer text of a judge or assessment question: the turn number, the posture (with
// evidence tools), the prompt built with the instructions that only a posture earns, the turns.
std::expected<std::string, ProviderError> question_text(
    BridlewickProvider& provider, JudgeTurnPlan plan,
    const std::vector<TranscriptMessage>& conversation, const EvidenceContext& evidence,
    bool evidence_tools, EvidenceAnswer expected, std::string_view source,
    const std::function<std::string(const std::optional<std::string>&)>& prompt_for,
    std::optional<Usage>& usage) {
  // The question belongs to the reply just given: after two assistant messages it is turn 2,
  // whereas the worker's next turn would be labelled 3.
  plan.turn = assistant_count(conversation);
  plan.cwd = evidence.worktree;
  std::optional<std::string> instructions;
  // Without evidence tools the posture is never looked up, so the instructions stay absent even
  // when the provider has some configured.
  if (evidence_tools) {
    if (auto looked = look_up_posture(provider, evidence.worktree, plan, instructions); !looked) {
      return std::unexpected(std::move(looked.error()));
    }
  }
  // The prompt can only be built here, after the lookup, because the lookup decides whether it
  // carries the instructions.
  return answer_text(provider, plan, prompt_for(instructions), expected, evidence_tools,
                     evidence.worktree, source, usage);
}

std::expected<JudgePayload, ProviderError> judge_answer(
    BridlewickProvider& provider, const JudgeQuery& query,
    const std::vector<TranscriptMessage>& conversation, const EvidenceContext& evidence,
    bool evidence_tools) {
  std::optional<Usage> usage;
  // Fills `usage` by reference while it runs, so the total covers evidence turns as well as the
  // one that gave the final text.
  const std::string text = BASE_TRY(question_text(
      provider, JudgeTurnPlan{.role = "judge", .history_role = HistoryRole::judge}, conversation,
      evidence, evidence_tools, EvidenceAnswer::verdict, "bridlewick:judge",
      [&](const auto& instructions) {
        return build_judge_prompt(conversation, query, evidence, instructions);
      },
      usage));
  // A text that does not parse as a verdict of the query's kind ends the call with an error;
  // unlike a supervisor decision, it is not asked for again.
  auto verdict = BASE_TRY(parse_verdict_line("bridlewick:judge", query.kind, text));
  return JudgePayload{std::move(verdict.value), std::move(verdict.reason), usage};
}

std::expected<AssessmentPayload, ProviderError> assessment_answer(
    BridlewickProvider& provider, const std::string& request,
    const std::vector<TranscriptMessage>& conversation, const EvidenceContext& evidence,
    bool evidence_tools) {
  std::optional<Usage> usage;
  std::string text = BASE_TRY(question_text(
      provider, JudgeTurnPlan{.role = "assess", .history_role = HistoryRole::assess}, conversation,
      evidence, evidence_tools, EvidenceAnswer::assessment, "bridlewick:assess",
      [&](const auto& instructions) {
        return build_assessment_prompt(request, conversation, evidence, instructions);
      },
      usage));
  // Free text has no parser to reject it, so blankness is the one check made here. It also catches
  // the empty string that turn_of returns when no result was picked.
  if (base::is_blank(text)) {
    return std::unexpected(ProviderError::provider(
        "bridlewick:assess", "judge returned an empty assessment", std::nullopt));
  }
  return AssessmentPayload{std::move(text), usage};
}

// Asks for a decision, and asks again while the answer is unparseable or holds no instruction.
// Only a failed lookup or a failed turn is returned as an error; an unusable decision still comes
// back as a reply.
std::expected<SupervisorReply, ProviderError> supervisor_answer(
    BridlewickProvider& provider, const SupervisorQuery& query,
    const std::vector<TranscriptMessage>& conversation, const std::optional<std::string>& session,
    const EvidenceContext& evidence, bool evidence_tools) {
  // Without evidence tools the turn still runs in, and takes its posture from, the input's own
  // worktree; its prompt's evidence is that worktree alone.
  const std::optional<std::string> worktree = evidence_tools ? evidence.worktree : query.worktree;
  EvidenceContext prompt_evidence = evidence;
  if (!evidence_tools) prompt_evidence = EvidenceContext{query.worktree, {}, {}};
  JudgeTurnPlan plan{.role = "supervisor",
                     .history_role = HistoryRole::user,
                     .session = session,
                     .cwd = worktree,
                     .control = true,
                     .turn = query.turn};
  std::optional<std::string> instructions;
  // Unlike question_text, this looks up the posture with or without evidence tools, so a worktree
  // alone is enough to bring in the instructions.
  if (auto looked = look_up_posture(provider, worktree, plan, instructions); !looked) {
    return std::unexpected(std::move(looked.error()));
  }
  // Built once and left unchanged, so a re-ask adds its text to the original prompt and not to an
  // earlier re-ask.
  const std::string base_prompt =
      build_supervisor_prompt(query, conversation, prompt_evidence, instructions);

  std::optional<Usage> usage;
  // Kept outside the loop because a re-ask quotes from the previous attempt's decision, and the
  // last one is returned even when unusable.
  SupervisorDecision decision;
  // The first ask is attempt 0, so the bound is inclusive: with two re-asks the attempts are 0, 1
  // and 2, three in all.
  for (int attempt = 0; attempt <= kSupervisorReasks; ++attempt) {
    std::string prompt = base_prompt;
    if (attempt > 0) prompt += supervisor_reask_text(decision, provider.state.judge.redirected);
    // A provider error leaves the loop at once; re-asks are for unusable answers, not for failed
    // turns.
    const std::string text =
        BASE_TRY(answer_text(provider, plan, prompt, EvidenceAnswer::decision, evidence_tools,
                             worktree, "bridlewick:supervisor", usage));
    decision = parse_supervisor_answer(text);
    if (const auto* unparsed = std::get_if<SupervisorDecision::Unparseable>(&decision.value)) {
      // Warns only when another attempt follows. With two re-asks, attempts 0 and 1 announce
      // re-asks 1 and 2, and an unparseable answer on attempt 2 passes without a line.
      if (attempt < kSupervisorReasks) {
        std::string line =
            supervisor_reask_warning(unparsed->error, provider.state.judge.redirected, attempt + 1);
        // emit_warning takes a line without its line feed and supplies one itself on standard
        // error, so a trailing one would leave a blank line.
        if (!line.empty() && line.back() == '\n') line.pop_back();
        emit_warning(provider.state.warn, line);
      }
      continue;
    }
    // Asked again like an unparseable answer, but without a warning line. On the last attempt
    // `continue` ends the loop with this decision kept.
    if (std::holds_alternative<SupervisorDecision::NoInstruction>(decision.value)) continue;
    break;
  }
  return SupervisorReply{std::move(decision), usage};
}

}  // namespace

std::expected<JudgePayload, ProviderError> answer_judge_with_evidence(
    BridlewickProvider& provider, const JudgeQuery& query,
    const std::vector<TranscriptMessage>& conversation, const EvidenceContext& evidence) {
  return judge_answer(provider, query, conversation, evidence, true);
}

std::expected<JudgePayload, ProviderError> answer_judge(
    BridlewickProvider& provider, const JudgeQuery& query,
    const std::vector<TranscriptMessage>& conversation) {
  // The empty context also means no working directory and no posture for the turn, so the
  // provider's instructions do not reach the prompt.
  return judge_answer(provider, query, conversation, EvidenceContext{}, false);
}

std::expected<AssessmentPayload, ProviderError> answer_assessment_with_evidence(
    BridlewickProvider& provider, const std::string& request,
    const std::vector<TranscriptMessage>& conversation, const EvidenceContext& evidence) {
  return assessment_answer(provider, request, conversation, evidence, true);
}

std::expected<AssessmentPayload, ProviderError> answer_assessment(
    BridlewickProvider& provider, const std::string& request,
    const std::vector<TranscriptMessage>& conversation) {
  return assessment_answer(provider, request, conversation, EvidenceContext{}, false);
}

std::expected<SupervisorReply, ProviderError> answer_supervisor_with_evidence(
    BridlewickProvider& provider, const SupervisorQuery& query,
    const std::vector<TranscriptMessage>& conversation, const std::optional<std::string>& session,
    const EvidenceContext& evidence) {
  // The evidence's worktree, not the query's, decides where the turn runs and which posture it
  // takes.
  return supervisor_answer(provider, query, conversation, session, evidence, true);
}

std::expected<SupervisorReply, ProviderError> answer_supervisor(
    BridlewickProvider& provider, const SupervisorQuery& query,
    const std::vector<TranscriptMessage>& conversation, const std::optional<std::string>& session) {
  // The empty context is only a filler: supervisor_answer replaces it with one made from the
  // query's own worktree.
  return supervisor_answer(provider, query, conversation, session, EvidenceContext{}, false);
}

}  // namespace vantorel
