// Structured answers: the schema compiled once per run, the JSON value found in what a
// harness printed, its validation, and the re-ask when it is missing or invalid.
#include "driver/domain/runner/structured_output.hpp"

#include <fmt/format.h>

#include <deque>
#include <functional>
#include <mutex>

#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/text/utf8.hpp"
#include "driver/domain/adapters/output/final_text.hpp"
#include "driver/domain/adapters/output/output_signals.hpp"
#include "driver/domain/adapters/output/turn_output.hpp"
#include "driver/domain/harness/harness_descriptor.hpp"

namespace bridlewick {
namespace {

constexpr std::string_view kFence = "```";

// A value found in a text, with the texts the reader kept of its numbers, so that the schema
// reads them as they were written.
struct FoundValue {
  base::Json value;
  base::JsonNumberTexts numbers;
};

std::optional<FoundValue> parse_whole(std::string_view text) {
  FoundValue found;
  auto parsed = base::parse_json(text, base::JsonReadOptions{.number_texts = &found.numbers});
  if (!parsed) return std::nullopt;
  found.value = std::move(*parsed);
  return found;
}

std::optional<FoundValue> first_embedded_value(std::string_view text) {
  const std::size_t open = text.find_first_of("[{");
  if (open == std::string_view::npos) return std::nullopt;
  FoundValue found;
  auto read =
      base::parse_json_value_at(text, open, base::JsonReadOptions{.number_texts = &found.numbers});
  if (!read) return std::nullopt;
  found.value = std::move(read->value);
  return found;
}

std::optional<FoundValue> find_json_value(std::string_view text) {
  const std::string_view trimmed = base::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  if (auto whole = parse_whole(trimmed)) return whole;
  const std::size_t open = trimmed.find(kFence);
  if (open != std::string_view::npos) {
    const std::size_t line_end = trimmed.find('\n', open + kFence.size());
    if (line_end != std::string_view::npos) {
      const std::size_t close = trimmed.find(kFence, line_end + 1);
      if (close != std::string_view::npos) {
        const std::string_view inner =
            base::trim_white_space(trimmed.substr(line_end + 1, close - line_end - 1));
        if (auto fenced = parse_whole(inner)) return fenced;
        if (auto embedded = first_embedded_value(inner)) return embedded;
      }
    }
  }
  return first_embedded_value(trimmed);
}

// The `structured_output` member of a native harness's printed result, when it has one.
std::optional<FoundValue> native_structured_output(std::string_view stdout_text) {
  std::optional<FoundValue> whole = parse_whole(base::trim_white_space(stdout_text));
  if (!whole || !whole->value.is_object()) return std::nullopt;
  std::size_t position = 0;
  for (auto member = whole->value.begin(); member != whole->value.end(); ++member, ++position) {
    if (member.key() != "structured_output") continue;
    if (member->is_null()) return std::nullopt;
    const base::JsonNumberTexts* numbers = whole->numbers.part(position);
    return FoundValue{std::move(member.value()), numbers ? *numbers : base::JsonNumberTexts{}};
  }
  return std::nullopt;
}

// What identifies one turn's answer: the schema it was checked against, where it was looked for,
// and the texts it was taken from (by size and hash: a large answer's output is megabytes, and
// holding a copy to compare would cost what the hand-over saves).
struct AnswerKey {
  const CompiledSchema* schema = nullptr;
  bool native = false;
  std::size_t final_text_size = 0;
  std::size_t final_text_hash = 0;
  std::size_t stdout_size = 0;
  std::size_t stdout_hash = 0;

  AnswerKey(const CompiledSchema& of, bool native_schema, std::string_view final_text,
            std::string_view stdout_text)
      : schema(&of),
        native(native_schema),
        final_text_size(final_text.size()),
        final_text_hash(std::hash<std::string_view>()(final_text)),
        stdout_size(stdout_text.size()),
        stdout_hash(std::hash<std::string_view>()(stdout_text)) {}
  bool operator==(const AnswerKey&) const = default;
};

// The answers the retry check found standing, each handed to the one result built from the same
// output: the check and the result read the same output against the same schema, and a large
// answer costs a parse and a check each time it is read. An answer waits only until its result
// takes it; the few that never are (a run cancelled between the two) make way for later ones.
class StandingAnswers {
 public:
  void keep(const AnswerKey& key, StructuredAnswer answer) {
    std::lock_guard lock(mutex_);
    std::erase_if(answers_, [&](const auto& waiting) { return waiting.first == key; });
    if (answers_.size() == kMaxWaiting) answers_.pop_front();
    answers_.emplace_back(key, std::move(answer));
  }

  std::optional<StructuredAnswer> take(const AnswerKey& key) {
    std::lock_guard lock(mutex_);
    for (auto at = answers_.begin(); at != answers_.end(); ++at) {
      if (!(at->first == key)) continue;
      StructuredAnswer answer = std::move(at->second);
      answers_.erase(at);
      return answer;
    }
    return std::nullopt;
  }

 private:
  static constexpr std::size_t kMaxWaiting = 8;
  std::mutex mutex_;
  std::deque<std::pair<AnswerKey, StructuredAnswer>> answers_;
};

StandingAnswers& standing_answers() {
  static StandingAnswers* answers = new StandingAnswers();  // never destroyed: workers may run
  return *answers;
}

StructuredAnswer find_structured_answer(const CompiledSchema& schema, bool native,
                                        std::string_view final_text, std::string_view stdout_text) {
  std::optional<FoundValue> candidate;
  if (native) candidate = native_structured_output(stdout_text);
  if (!candidate) candidate = find_json_value(final_text);
  StructuredAnswer answer;
  if (!candidate) {
    answer.errors.push_back("no JSON value could be extracted from the response");
    return answer;
  }
  answer.errors = validate_against_schema(schema, candidate->value, &candidate->numbers);
  answer.value = std::move(candidate->value);
  return answer;
}

}  // namespace

std::expected<CompiledSchema, std::string> compile_answer_schema(std::string_view schema_text) {
  base::JsonNumberTexts numbers;
  auto parsed = base::parse_json(schema_text, base::JsonReadOptions{.number_texts = &numbers});
  if (!parsed) {
    return std::unexpected(fmt::format("schema is not valid JSON: {}", parsed.error().render()));
  }
  auto validator =
      base::compile_json_schema(*parsed, base::SchemaCompileOptions{.number_texts = &numbers});
  if (!validator) {
    return std::unexpected(fmt::format("not a valid JSON Schema: {}", validator.error().render()));
  }
  std::string text;
  try {
    text = base::to_compact_json(*parsed);
  } catch (...) {
    text = std::string(schema_text);
  }
  return CompiledSchema{std::move(text), std::move(*validator), std::move(*parsed)};
}

std::vector<std::string> validate_against_schema(const CompiledSchema& schema,
                                                 const base::Json& value,
                                                 const base::JsonNumberTexts* numbers) {
  std::vector<std::string> errors;
  for (const base::SchemaViolation& violation : schema.validator.validate(value, numbers)) {
    errors.push_back(violation.render());
  }
  return errors;
}

std::optional<base::Json> first_embedded_json(std::string_view text) {
  std::optional<FoundValue> found = first_embedded_value(text);
  if (!found) return std::nullopt;
  return std::move(found->value);
}

std::optional<base::Json> extract_json_value(std::string_view text) {
  std::optional<FoundValue> found = find_json_value(text);
  if (!found) return std::nullopt;
  return std::move(found->value);
}

StructuredAnswer extract_structured_output(const CompiledSchema& schema, bool native,
                                           std::string_view final_text,
                                           std::string_view stdout_text) {
  if (std::optional<StructuredAnswer> standing =
          standing_answers().take(AnswerKey(schema, native, final_text, stdout_text))) {
    return std::move(*standing);
  }
  return find_structured_answer(schema, native, final_text, stdout_text);
}

std::optional<HarnessCommand> build_schema_retry_invocation(const TurnSpec& spec,
                                                            const CompiledSchema& schema,
                                                            std::uint32_t attempt,
                                                            std::uint32_t maximum,
                                                            const ChildTurnOutput& output) {
  if (output.status != TurnStatus::Ok && output.status != TurnStatus::Nonzero) return std::nullopt;
  // A turn read as it ran says what its whole output held; the kept text may be cut.
  const TurnOutputReading* read = output.reading.get();
  if (read != nullptr ? read->deferred.has_value()
                      : find_deferred_tool_use(output.stdout_text).has_value()) {
    return std::nullopt;
  }
  const std::optional<FinalText> final_text =
      read != nullptr ? read->final_text
                      : extract_final_text(output.stdout_text, spec.output_format);
  const std::string_view text =
      final_text ? std::string_view(final_text->text) : std::string_view();
  StructuredAnswer answer =
      find_structured_answer(schema, spec.native_schema, text, output.stdout_text);
  if ((answer.value && answer.errors.empty()) || attempt > maximum) {
    // The answer stands: the turn's result reads it next, from the same output.
    standing_answers().keep(AnswerKey(schema, spec.native_schema, text, output.stdout_text),
                            std::move(answer));
    return std::nullopt;
  }
  SchemaRetry retry;
  retry.previous_response =
      !text.empty() ? std::string(text) : std::string(base::trim_white_space(output.stdout_text));
  retry.errors = std::move(answer.errors);
  return compose_harness_command(spec, schema.text, &retry);
}

}  // namespace bridlewick
