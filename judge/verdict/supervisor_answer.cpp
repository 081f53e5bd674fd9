// Reading a supervisor's answer into a decision, and the texts a caller uses to ask again.

#include "judge/verdict/supervisor_answer.hpp"

#include "base/json/json_reader.hpp"
#include "base/text/utf8.hpp"
#include "base/json/json.hpp"

namespace vantorel {
namespace {

// Copies the answer into the decision, which therefore does not depend on the caller's buffer.
SupervisorDecision unparseable(std::string error, std::string_view answer) {
  return SupervisorDecision{SupervisorDecision::Unparseable{std::move(error), std::string(answer)}};
}

// Closes all three re-ask texts, so they describe the same two shapes. The wording must agree with
// what `parse_supervisor_answer` accepts.
constexpr std::string_view kShapes =
    "`completion:true` with a `reason`, or `completion:false` with a concrete, actionable next "
    "instruction in `message`.";

}  // namespace

SupervisorDecision parse_supervisor_answer(std::string_view answer) {
  // Braces in the surrounding prose become part of the cut: `use {x}: {"completion": true}` is
  // read from `{x}` onwards and fails as JSON.
  const std::size_t open = answer.find('{');
  const std::size_t close = answer.rfind('}');
  // Both braces can be present in the wrong order. For `} {` the length `close - open + 1` would
  // be 0 - 2 + 1 and wrap around, so this test has to come before the cut.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return unparseable("not a JSON object", answer);
  }
  auto parsed = base::parse_json(answer.substr(open, close - open + 1));
  // The position in the rendered error counts from the opening brace, while the stored answer is
  // the whole text.
  if (!parsed) return unparseable("not valid JSON: " + parsed.error().render(), answer);
  // The cut starts with `{`, so a successful parse is an object and can be searched by key.
  const base::Json& object = *parsed;
  auto completion = object.find("completion");
  if (completion == object.end() || !completion->is_boolean()) {
    return unparseable("needs boolean `completion`", answer);
  }
  // A reason that is absent or not a string stays empty, which makes a completed answer unusable
  // but is accepted for an incomplete one.
  std::string reason;
  if (auto found = object.find("reason"); found != object.end() && found->is_string()) {
    reason = std::string(base::trim_white_space(found->get_ref<const std::string&>()));
  }
  auto message = object.find("message");
  // Only the type counts here: `""` is a message and `null` or `4` is not. A completed answer is
  // thus refused even for an empty message string.
  const bool has_message = message != object.end() && message->is_string();
  if (completion->get<bool>()) {
    if (has_message || reason.empty()) {
      return unparseable("a completed response requires non-empty `reason` and forbids `message`",
                         answer);
    }
    return SupervisorDecision{SupervisorDecision::Done{std::move(reason)}};
  }
  // Blankness is only tested, not trimmed away, so `"  run the tests  "` reaches the worker with
  // its spaces.
  if (has_message && !base::is_blank(message->get_ref<const std::string&>())) {
    return SupervisorDecision{
        SupervisorDecision::Continue{message->get<std::string>(), std::move(reason)}};
  }
  return SupervisorDecision{SupervisorDecision::NoInstruction{std::move(reason)}};
}

// The texts are function-local statics, built on the first call and kept until the program ends.
// The returned view points into them and would dangle if they were ordinary locals.
std::string_view supervisor_reask_text(const SupervisorDecision& decision, bool redirected) {
  static const std::string kNoInstruction =
      "\n\nYour previous answer said the work was NOT complete but carried no usable `message`, "
      "so the agent was handed nothing to act on and the decision could not be used. Answer "
      "again, in exactly one of the two shapes above: " +
      std::string(kShapes);
  static const std::string kRedirected =
      "\n\nYour previous answer did not parse: a correction was delivered into your turn, and "
      "what came back was not one JSON object in either valid shape. The correction stands and "
      "is already part of what you were shown above. Answer the original question again, in "
      "exactly one of the two shapes: " +
      std::string(kShapes);
  static const std::string kUnparseable =
      "\n\nYour previous answer could not be used: it was not one JSON object in either valid "
      "shape, so nothing it said was read as a decision. Whatever you have to say belongs in "
      "`reason`. Answer again, in exactly one of the two shapes above: " +
      std::string(kShapes);
  // `redirected` has no effect on this outcome, because the answer did parse and only lacked an
  // instruction.
  if (std::holds_alternative<SupervisorDecision::NoInstruction>(decision.value)) {
    return kNoInstruction;
  }
  if (std::holds_alternative<SupervisorDecision::Unparseable>(decision.value)) {
    return redirected ? kRedirected : kUnparseable;
  }
  return {};
}

// `n` counts from 1, so the last re-ask reads `2 of 2`. The error is inserted as given, inside the
// parentheses.
std::string supervisor_reask_warning(std::string_view error, bool redirected, int n) {
  std::string out = "vantorel: warning — ";
  out +=
      redirected ? "this supervisor turn was redirected and its answer" : "the supervisor's answer";
  out += " did not parse (";
  out += error;
  out += "); asking again (re-ask ";
  out += std::to_string(n);
  out += " of ";
  out += std::to_string(kSupervisorReasks);
  out += "). That is another judge invocation, on the run's usage and telemetry.\n";
  return out;
}

}  // namespace vantorel
