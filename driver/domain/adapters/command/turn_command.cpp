// Composition of one turn's command: the harness-independent prompt work (mode preamble,
// schema instruction and retry note, system text riding the prompt) around the descriptor's
// argv builder, then the extra arguments, codex's sandbox re-assertion and, last, the operands
// behind "--".
#include "driver/domain/adapters/command/turn_command.hpp"

#include <fmt/format.h>

#include <iterator>

#include "base/text/utf8.hpp"
#include "driver/domain/adapters/command/argv_builders.hpp"
#include "driver/domain/harness/harness_registry.hpp"

namespace bridlewick {

namespace {

constexpr std::string_view kSchemaInstruction =
    "You must respond with a single JSON value that strictly conforms to the following JSON "
    "Schema. Output ONLY that JSON value \u2014 no prose, no explanation, and no Markdown code "
    "fences. JSON Schema: {}";

constexpr std::string_view kRetryNote =
    "Your previous response did not conform to the required JSON Schema. Previous response: {} "
    "-- Validation errors: {}. Respond again with ONLY a single JSON value that strictly "
    "conforms to this JSON Schema (no prose, no code fences): {}";

// Words separated by single blanks; Unicode white space of any length separates words.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  bool pending_blank = false;
  for (std::size_t pos = 0; pos < text.size();) {
    base::Utf8Step step = base::decode_utf8_at(text, pos);
    if (step.valid && base::is_unicode_white_space(step.code_point)) {
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out += ' ';
      pending_blank = false;
      out.append(text.substr(pos, step.length));
    }
    pos += step.length;
  }
  return out;
}

std::string system_then_prompt(const std::optional<std::string>& system, std::string prompt) {
  if (system && !system->empty()) return fmt::format("{}\n\n{}", *system, prompt);
  return prompt;
}

// The assignment a word overrides, in any of the four spellings of a configuration override;
// `next` is the following word, if any.
std::optional<std::string_view> config_assignment(std::string_view word, const std::string* next) {
  if (word == "-c" || word == "--config") {
    if (next == nullptr) return std::nullopt;
    return std::string_view(*next);
  }
  if (word.starts_with("--config=")) return word.substr(9);
  if (word.size() >= 3 && word.starts_with("-c")) return word.substr(2);
  return std::nullopt;
}

bool assigns_sandbox_mode(std::string_view assignment) {
  std::size_t eq = assignment.find('=');
  if (eq == std::string_view::npos) return false;
  return base::trim_white_space(assignment.substr(0, eq)) == "sandbox_mode";
}

// A resumed codex turn carries its sandbox as a "-c" override, which a later extra argument
// would overrule: the mode's sandbox is repeated after the first conflicting override.
void reassert_codex_sandbox(const TurnSpec& spec, std::vector<std::string>& argv) {
  const auto& extra = spec.extra_args;
  for (std::size_t i = 0; i < extra.size(); ++i) {
    const std::string* next = i + 1 < extra.size() ? &extra[i + 1] : nullptr;
    auto assignment = config_assignment(extra[i], next);
    if (!assignment || !assigns_sandbox_mode(*assignment)) continue;
    switch (spec.mode) {
      case PermissionMode::ReadOnly:
      case PermissionMode::Plan:
        argv.emplace_back("-c");
        argv.emplace_back(fmt::format("sandbox_mode={}", "read-only"));
        break;
      case PermissionMode::Auto:
        argv.emplace_back("-c");
        argv.emplace_back(fmt::format("sandbox_mode={}", "workspace-write"));
        break;
      default:
        break;
    }
    return;
  }
}

// The input mode a turn really uses: a tool that hears an argument otherwise than as written
// gets every prompt on standard input, and one that would read a dash-led prompt argument as an
// option gets that prompt there. The word checked is the one its builder would place, with the
// system text in front where the prompt carries it. A prompt that has grown past what the command
// line should carry as it was composed (an answer schema, a retry's note) goes on standard input
// where the tool reads it there.
InputMode effective_input_mode(const TurnSpec& spec, const HarnessDescriptor& descriptor,
                               std::string_view prompt) {
  if (spec.input_mode != InputMode::Argument) return spec.input_mode;
  if (descriptor.stdin_prompt && prompt.size() > kLargeInputBytes) return InputMode::Stdin;
  switch (descriptor.prompt_on_stdin) {
    case PromptOnStdin::WhenLarge:
      return InputMode::Argument;
    case PromptOnStdin::Always:
      return InputMode::Stdin;
    case PromptOnStdin::WhenDashed:
      break;
  }
  const bool system_first = descriptor.system_rides_prompt && spec.system && !spec.system->empty();
  const std::string_view word = system_first ? std::string_view(*spec.system) : prompt;
  return word.starts_with('-') ? InputMode::Stdin : InputMode::Argument;
}

}  // namespace

std::string build_schema_retry_prompt(std::string_view schema, std::string_view previous,
                                      const std::vector<std::string>& errors) {
  std::string joined = errors.empty()
                           ? std::string("(no JSON value could be extracted from the response)")
                           : fmt::format("{}", fmt::join(errors, "; "));
  return fmt::format(fmt::runtime(kRetryNote), collapse_white_space(previous), joined, schema);
}

std::vector<std::pair<std::string, std::string>> harness_mode_env(
    const HarnessDescriptor& descriptor, PermissionMode mode) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const EnvPair& pair : descriptor.env) out.emplace_back(pair.name, pair.value);
  if (const ModeSupport* support = find_mode_support(descriptor, mode)) {
    for (const EnvPair& pair : support->env) out.emplace_back(pair.name, pair.value);
  }
  return out;
}

HarnessCommand compose_harness_command(const TurnSpec& spec, std::optional<std::string_view> schema,
                                       const SchemaRetry* retry) {
  const HarnessDescriptor& descriptor = *spec.descriptor;
  std::string prompt = spec.prompt;
  if (const ModeSupport* mode = find_mode_support(descriptor, spec.mode); mode && mode->preamble) {
    prompt = fmt::format("{} {}", *mode->preamble, prompt);
  }
  if (schema && !spec.native_schema) {
    prompt += ' ';
    prompt += fmt::format(fmt::runtime(kSchemaInstruction), *schema);
  }
  if (schema && retry != nullptr) {
    prompt += ' ';
    prompt += build_schema_retry_prompt(*schema, retry->previous_response, retry->errors);
  }

  const InputMode input_mode = effective_input_mode(spec, descriptor, prompt);
  HarnessCommand command;
  if (input_mode == InputMode::Stdin) {
    command.stdin_payload =
        descriptor.system_rides_prompt ? system_then_prompt(spec.system, prompt) : prompt;
  }

  ArgvRequest request;
  request.model = spec.model;
  request.system = spec.system;
  request.resume = spec.resume;
  request.new_session = spec.new_session;
  if (schema && spec.native_schema) request.json_schema = *schema;
  request.system_file = spec.system_file;
  request.usage_file = spec.usage_file;
  request.binary = spec.binary;
  request.prompt = prompt;
  request.mode = spec.mode;
  request.output_format = spec.output_format;
  request.input_mode = input_mode;
  request.fork = spec.fork;
  request.plugins = spec.plugins;
  HarnessArgv built = descriptor.build_argv(request);
  command.argv = std::move(built.options);
  command.argv.insert(command.argv.end(), spec.extra_args.begin(), spec.extra_args.end());

  if (descriptor.id == "codex" && spec.resume && input_mode != InputMode::Protocol &&
      !spec.extra_args.empty()) {
    reassert_codex_sandbox(spec, command.argv);
  }
  if (!built.operands.empty()) {
    command.argv.emplace_back("--");
    command.argv.insert(command.argv.end(), std::make_move_iterator(built.operands.begin()),
                        std::make_move_iterator(built.operands.end()));
  }

  if (input_mode == InputMode::Protocol && descriptor.system_rides_prompt) {
    command.prompt = system_then_prompt(spec.system, std::move(prompt));
  } else {
    command.prompt = std::move(prompt);
  }
  return command;
}

}  // namespace bridlewick
