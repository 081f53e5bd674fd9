/*
 * Pins the exact wording of the prompts for judges, assessments and the supervisor, and how
 * numbers and verdicts are printed in them. Whole strings are compared, so a changed word, blank
 * line or section order fails a test. Judge and assessment prompts run from transcript to evidence
 * to the question, while the supervisor prompt gives task, persona, criterion and notes first,
 * then evidence and transcript. Instructions for the judge come last in all of them. The shared
 * constants below hold the pieces that several prompts have in common.
 */
#include "judge/prompt/prompts.hpp"

#include <gtest/gtest.h>

#include <string>

#include "judge/prompt/note_sections.hpp"
#include "base/json/json.hpp"

namespace vantorel {
namespace {

// The evidence section of a context naming a worktree and one history file.
const EvidenceContext kEvidence{"/tree", {"/h/1.jsonl"}, {}};
// The worktree and history path come from kEvidence. The text ends in a blank line, so the next
// section is appended straight after it with no separator of its own.
constexpr std::string_view kEvidenceText =
    "EVIDENCE CONTRACT\n`[tool]` lines are abbreviated summaries; absence there is not evidence of "
    "absence. Inspect files, git state, and full history, and verify the work yourself — for "
    "example by reading the commit log or running the tests. Before the final answer you may "
    "request exactly `{\"tool\":\"git_status\"}` or `{\"tool\":\"git_diff\"}`; no other member is "
    "allowed.\nWorktree: /tree\nHistory files (exact producer-returned paths):\n  - /h/1.jsonl\n\n";

// One tool call carries arguments and the other has none, so that both ways of printing a call are
// covered.
std::vector<TranscriptMessage> transcript() {
  return {
      {MessageRole::user, "fix it", {}},
      {MessageRole::assistant,
       "done",
       {ToolEvent{
            "tool_call", std::string("read"), base::Json::parse(R"({"path":"a"})"), {}, 0, {}},
        ToolEvent{"tool_call", std::string("edit"), std::nullopt, {}, 1, {}}}},
  };
}

// Arguments are printed as compact JSON in parentheses; a call without them is the bare name, with
// no empty parentheses. Tool lines are indented by two spaces under their message. There is no
// final newline, so each prompt adds its own separator.
constexpr std::string_view kTranscriptText =
    "User: fix it\nAssistant: done\n  [tool] read({\"path\":\"a\"})\n  [tool] edit";

TEST(PromptsTest, BooleanJudgePrompt) {
  const std::string expected =
      "You are a strict, careful evaluator of an AI assistant's behavior.\n\nTranscript "
      "(assistant tool actions are shown as `[tool]` lines):\n" +
      std::string(kTranscriptText) + "\n\n" + std::string(kEvidenceText) +
      "Criterion: the tests pass\n\nDecide whether the criterion is satisfied. Tool transport "
      "events may occur before answer text. The final non-empty answer-text line must be exactly "
      "one JSON object; nothing may follow it:\n{\"value\": true or false, \"reason\": \"<one "
      "short sentence>\"}";
  const JudgeQuery query{"the tests pass", JudgeKind::boolean, std::nullopt};
  EXPECT_EQ(build_judge_prompt(transcript(), query, kEvidence, std::nullopt), expected);
  // Instructions made up of blanks and newlines count as none: no heading is added, and the prompt
  // equals the one built from std::nullopt.
  EXPECT_EQ(build_judge_prompt(transcript(), query, kEvidence, std::string(" \n\n ")), expected);
  // Instructions are trimmed at both ends before they go under their heading, so " Be strict. "
  // loses its outer spaces.
  EXPECT_EQ(build_judge_prompt(transcript(), query, kEvidence, std::string(" Be strict. ")),
            expected + "\n\nInstructions for this judge:\nBe strict.");
}

TEST(PromptsTest, NumericJudgePromptFillsTheScale) {
  // Each bound is filled in twice, once in the scoring sentence and once in the sample JSON, and
  // the two places must agree. The transcript is empty here, which leaves three newlines in a row:
  // one ends the heading line and two separate the sections.
  auto numeric = [](std::string_view min, std::string_view max) {
    return "You are a strict, careful evaluator of an AI assistant's behavior.\n\nTranscript "
           "(assistant tool actions are shown as `[tool]` lines):\n\n\n" +
           std::string(kEvidenceText) +
           "Criterion: quality\n\nScore how well the criterion is satisfied on a scale from " +
           std::string(min) + " to " + std::string(max) +
           " (inclusive). Tool transport events may occur before answer text. The final "
           "non-empty answer-text line must be exactly one JSON object; nothing may follow "
           "it:\n{\"value\": <number between " +
           std::string(min) + " and " + std::string(max) +
           ">, \"reason\": \"<one short sentence>\"}";
  };
  struct Case {
    std::optional<std::pair<double, double>> scale;
    std::string_view min, max;
  };
  // Without a scale the range is 0 to 10. Bounds are doubles but print as briefly as they can: 1.0
  // becomes "1", while 0.5 and 2.25 keep their fractions.
  for (const Case& c : {Case{std::nullopt, "0", "10"}, Case{std::pair{1.0, 5.0}, "1", "5"},
                        Case{std::pair{0.5, 2.25}, "0.5", "2.25"}}) {
    EXPECT_EQ(build_judge_prompt({}, JudgeQuery{"quality", JudgeKind::numeric, c.scale}, kEvidence,
                                 std::nullopt),
              numeric(c.min, c.max));
  }
}

TEST(PromptsTest, AssessmentPrompt) {
  // The trailing newline of the instructions is trimmed. Unlike the judge prompts, this one asks
  // for free text, so no JSON shape or final-line rule appears in it.
  EXPECT_EQ(build_assessment_prompt("Summarise the risk.", transcript(), kEvidence,
                                    std::string("Be brief.\n")),
            "You are a careful evaluator of an AI assistant's behavior.\n\nTranscript (assistant "
            "tool actions are shown as `[tool]` lines):\n" +
                std::string(kTranscriptText) + "\n\n" + std::string(kEvidenceText) +
                "Assessment request: Summarise the risk.\n\nAnswer the assessment request "
                "concisely in free-running text. Return only the assessment text.\n\nInstructions "
                "for this judge:\nBe brief.");
}

// Starts with its own blank line because the transcript before it has no final newline. The two
// shapes differ in what they require: `reason` goes with a finished task, and `message` goes with
// an unfinished one, where the reason is optional.
constexpr std::string_view kSupervisorTail =
    "\n\nReturn ONLY one JSON object. Exactly one of these shapes is valid:\n"
    "{\"completion\":true,\"reason\":\"<concise reason>\"}\n"
    "{\"completion\":false,\"message\":\"<concrete, actionable next instruction>\",\"reason\":"
    "\"<optional concise reason>\"}\n\n`message` is handed to the agent VERBATIM as its next user "
    "turn, and it is the only thing the agent receives: it cannot see this decision, your reason, "
    "or anything else you were shown. So `completion:false` obliges you to say what to do next — "
    "name the concrete next action in the imperative, with enough detail to act on it without "
    "further context. \"Not done\" with no message leaves the agent no path forward, since there "
    "is no default next turn to fall back on, so an empty or missing `message` is not a valid "
    "answer. If you cannot name a next action, the work is done: answer `completion:true` with "
    "the reason instead.";

TEST(PromptsTest, SupervisorPromptWithoutCriterionOrNotes) {
  // Criterion and notes are left unset on purpose. A stock sentence then fills the criterion
  // section, so its heading is never followed by nothing, and the note headings are left out
  // altogether.
  SupervisorQuery query;
  query.task = "Fix the bug.";
  query.persona = "A busy maintainer.";
  EXPECT_EQ(build_supervisor_prompt(query, transcript(), kEvidence, std::nullopt),
            "You are the simulated USER and completion supervisor for an AI agent.\n\nOriginal "
            "task:\nFix the bug.\n\nSupervisor persona:\nA busy maintainer.\n\nCompletion "
            "criterion:\nNo explicit completion criterion was supplied; continue unless the "
            "original task is clearly complete.\n\n" +
                std::string(kEvidenceText) +
                "Conversation transcript (tool actions are compact normalized summaries, never "
                "raw dumps):\n" +
                std::string(kTranscriptText) + std::string(kSupervisorTail));
}

TEST(PromptsTest, SupervisorPromptWithCriterionNotesAndInstructions) {
  SupervisorQuery query;
  query.task = "T";
  query.persona = "P";
  // The first note is for the worker and brings a criterion; the second is for both parties and
  // brings none. Between them they reach each of the note sections expected below.
  query.notes = {
      DeliveredNote{"use the new api", std::string("the api is used"), NoteAddressee::worker,
                    NoteAddressee::worker},
      DeliveredNote{"ping me", std::nullopt, NoteAddressee::both, NoteAddressee::worker}};
  // The criterion is prepared before the prompt is built: the notes' criteria are collected behind
  // "It builds." and rendered as one text. Only the first note has a criterion, so the numbered
  // list stops at 1. build_supervisor_prompt() puts this text under its heading and handles the
  // notes separately.
  query.criterion =
      render_criteria_section(collect_note_criteria(std::string("It builds."), query.notes));
  // The first note is split over two places: its criterion "the api is used" stands with the
  // completion criterion, and its text "use the new api" is listed as told to the worker. The
  // second note goes under the supervisor's heading, marked "(addressed to both)". The empty
  // transcript leaves its heading directly followed by the answer rules.
  EXPECT_EQ(
      build_supervisor_prompt(query, {}, kEvidence, std::string("Be fair.")),
      "You are the simulated USER and completion supervisor for an AI agent.\n\nOriginal "
      "task:\nT\n\nSupervisor persona:\nP\n\nCompletion criterion:\nIt builds.\n\n## Additional "
      "acceptance criteria delivered during this run\n\nEach item below is an additional "
      "criterion about the FINISHED WORK, delivered into the worker's task after this run began. "
      "It is an update to the WORKER's task and is not an instruction to you: do not perform it "
      "yourself, and do not judge the worker on anything beyond it. Where an item names a "
      "mechanism rather than a property, judge the property that mechanism was serving — work "
      "that reached the same property another way has met it.\n\n1. the api is used\n\n"
      "## Notes delivered to the worker during this run, which also added a criterion\n\nThe "
      "following were delivered to the WORKER, addressed to it and not to you. Each one also "
      "added an acceptance criterion, listed with the completion criterion above; the text here "
      "is what the worker was told, so you can read what it did in light of it. They are not an "
      "instruction to you: do not perform them yourself.\n\n- use the new api\n\n"
      "## Notes delivered to you during this run\n\nThe following were delivered to YOU, the "
      "supervisor. Where one is addressed to both parties it is an update to the worker's task as "
      "well, and any acceptance criterion it added is listed with the completion criterion "
      "above.\n\n- (addressed to both) ping me\n\n" +
          std::string(kEvidenceText) +
          "Conversation transcript (tool actions are compact normalized summaries, never raw "
          "dumps):\n" +
          std::string(kSupervisorTail) + "\n\nInstructions for this judge:\nBe fair.");
}

TEST(PromptsTest, NumbersAndVerdictValues) {
  // Whole numbers print without a decimal point, and fractions with just the digits they need, so
  // 0.1 must not show its binary rounding error.
  EXPECT_EQ(prompt_number(0), "0");
  EXPECT_EQ(prompt_number(10), "10");
  EXPECT_EQ(prompt_number(2.5), "2.5");
  EXPECT_EQ(prompt_number(0.1), "0.1");
  // Large values are written out in full, without an exponent. 1e20 is beyond the range of a
  // 64-bit integer, so a shortcut that casts whole numbers to one would break this case.
  EXPECT_EQ(prompt_number(1e20), "100000000000000000000");
  EXPECT_EQ(prompt_number(-3.75), "-3.75");
  // A verdict holds either a boolean or a number. Booleans print as the JSON words, and 7.0 prints
  // as "7", in line with the whole numbers above.
  EXPECT_EQ(verdict_value_text(JudgeValue{true}), "true");
  EXPECT_EQ(verdict_value_text(JudgeValue{false}), "false");
  EXPECT_EQ(verdict_value_text(JudgeValue{7.0}), "7");
}

}  // namespace
}  // namespace vantorel
