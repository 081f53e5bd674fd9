// The prompts the judging engine composes for a model. The texts are the system's fixed
// vocabulary; the builders only put the values between them.

#include "judge/prompt/prompts.hpp"

#include <charconv>

#include "base/text/utf8.hpp"
#include "judge/evidence/evidence_section.hpp"
#include "judge/prompt/note_sections.hpp"
#include "judge/prompt/transcript_render.hpp"

namespace vantorel {
namespace {

// Assembles the prompts for judging, assessment and supervision, and turns verdict values into
// text. The judge and assessment builders start from the same opening, which puts the transcript
// before the evidence, then add their question and the form of the answer. The supervisor builder
// has its own layout with the evidence before the transcript. All three finish through
// `with_instructions`, so a judge's own instructions come last.
constexpr std::string_view kAnswerLine = "\"reason\": \"<one short sentence>\"}";

// Absent instructions, or ones that are nothing but white space, leave the body unchanged, so no
// bare heading appears. Otherwise the trimmed text is added; the view points into `instructions`,
// which outlives the call.
std::string with_instructions(std::string body, const std::optional<std::string>& instructions) {
  if (!instructions) return body;
  std::string_view trimmed = base::trim_white_space(*instructions);
  if (trimmed.empty()) return body;
  body += "\n\nInstructions for this judge:\n";
  body += trimmed;
  return body;
}

// The opening shared by the judge and assessment prompts, through the evidence section.
std::string evaluator_opening(std::string_view who, const std::vector<TranscriptMessage>& messages,
                              const EvidenceContext& evidence) {
  std::string out = "You are a ";
  out += who;
  out +=
      " evaluator of an AI assistant's behavior.\n\nTranscript (assistant tool actions are shown "
      "as `[tool]` lines):\n";
  out += render_transcript(messages, true);
  out += "\n\n";
  out += build_evidence_section(evidence);
  return out;
}

}  // namespace

// Writes the shortest digits that read back as the same double, without an exponent: 10.0 becomes
// "10", 0.5 becomes "0.5".
std::string prompt_number(double value) {
  // Fixed notation can be long: the largest double has 309 digits before the point and the
  // smallest has 324 places after it. Both fit in 400 characters.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return "NaN";
  return std::string(buffer, end);
}

std::string verdict_value_text(const JudgeValue& value) {
  if (const bool* flag = std::get_if<bool>(&value)) return *flag ? "true" : "false";
  return prompt_number(std::get<double>(value));
}

// Both answer forms open a JSON object that `kAnswerLine` continues with the reason and closes.
// Changing the brace or the trailing comma in one place means changing the other as well.
std::string build_judge_prompt(const std::vector<TranscriptMessage>& messages,
                               const JudgeQuery& query, const EvidenceContext& evidence,
                               const std::optional<std::string>& instructions) {
  std::string out = evaluator_opening("strict, careful", messages, evidence);
  out += "Criterion: ";
  out += query.criterion;
  if (query.kind == JudgeKind::boolean) {
    out +=
        "\n\nDecide whether the criterion is satisfied. Tool transport events may occur before "
        "answer text. The final non-empty answer-text line must be exactly one JSON object; "
        "nothing may follow it:\n{\"value\": true or false, ";
    out += kAnswerLine;
    return with_instructions(std::move(out), instructions);
  }
  // Any kind other than boolean is scored. Without a scale the bounds are 0 and 10; a scale of 1
  // to 5 gives `{"value": <number between 1 and 5>, ` before the shared tail. The bounds are used
  // in the order given, with no check here that the low one is smaller.
  const auto [low, high] = query.scale.value_or(std::pair{0.0, 10.0});
  const std::string min = prompt_number(low);
  const std::string max = prompt_number(high);
  out += "\n\nScore how well the criterion is satisfied on a scale from ";
  out += min;
  out += " to ";
  out += max;
  out +=
      " (inclusive). Tool transport events may occur before answer text. The final non-empty "
      "answer-text line must be exactly one JSON object; nothing may follow it:\n{\"value\": "
      "<number between ";
  out += min;
  out += " and ";
  out += max;
  out += ">, ";
  out += kAnswerLine;
  return with_instructions(std::move(out), instructions);
}

// Asks for free text, so unlike the judge prompt it uses neither `kAnswerLine` nor any JSON shape.
std::string build_assessment_prompt(std::string_view request,
                                    const std::vector<TranscriptMessage>& messages,
                                    const EvidenceContext& evidence,
                                    const std::optional<std::string>& instructions) {
  std::string out = evaluator_opening("careful", messages, evidence);
  out += "Assessment request: ";
  out += request;
  out +=
      "\n\nAnswer the assessment request concisely in free-running text. Return only the "
      "assessment text.";
  return with_instructions(std::move(out), instructions);
}

// The order of the parts matters: the note section refers to the completion criterion "above", so
// the criterion has to be written before the notes.
std::string build_supervisor_prompt(const SupervisorQuery& query,
                                    const std::vector<TranscriptMessage>& messages,
                                    const EvidenceContext& evidence,
                                    const std::optional<std::string>& instructions) {
  std::string out =
      "You are the simulated USER and completion supervisor for an AI agent.\n\nOriginal task:\n";
  out += query.task;
  out += "\n\nSupervisor persona:\n";
  out += query.persona;
  out += "\n\nCompletion criterion:\n";
  // The heading is already written, so an absent criterion needs a sentence in its place; that
  // sentence leans towards continuing.
  out += query.criterion ? *query.criterion
                         : "No explicit completion criterion was supplied; continue unless the "
                           "original task is clearly complete.";
  out += "\n\n";
  if (auto notes = render_supervisor_notes_section(query.notes)) {
    // The section ends in one line feed, and the extra one leaves a blank line before the
    // evidence. Without notes neither is added.
    out += *notes;
    out += "\n";
  }
  out += build_evidence_section(evidence);
  out +=
      "Conversation transcript (tool actions are compact normalized summaries, never raw "
      "dumps):\n";
  out += render_transcript(messages, true);
  out +=
      "\n\nReturn ONLY one JSON object. Exactly one of these shapes is "
      "valid:\n{\"completion\":true,\"reason\":\"<concise reason>\"}\n{\"completion\":false,"
      "\"message\":\"<concrete, actionable next instruction>\",\"reason\":\"<optional concise "
      "reason>\"}\n\n`message` is handed to the agent VERBATIM as its next user turn, and it is "
      "the only thing the agent receives: it cannot see this decision, your reason, or anything "
      "else you were shown. So `completion:false` obliges you to say what to do next — name the "
      "concrete next action in the imperative, with enough detail to act on it without further "
      "context. \"Not done\" with no message leaves the agent no path forward, since there is no "
      "default next turn to fall back on, so an empty or missing `message` is not a valid answer. "
      "If you cannot name a next action, the work is done: answer `completion:true` with the "
      "reason instead.";
  // Instructions follow the answer shapes here too, so they are the last thing the model reads.
  return with_instructions(std::move(out), instructions);
}

}  // namespace vantorel
