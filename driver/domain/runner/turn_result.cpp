// The turn-result builder: one finished child turn read into its RunResult, in the order the
// readers depend on each other (text before the structured answer, events before timing,
// usage and events before the success override).
#include "driver/domain/runner/turn_result.hpp"

#include <signal.h>

#include <fmt/format.h>

#include "base/proc/child_process.hpp"
#include "base/text/bounded_capture.hpp"
#include "base/text/join.hpp"
#include "base/text/utf8.hpp"
#include "driver/domain/adapters/output/failure_classification.hpp"
#include "driver/domain/adapters/output/final_text.hpp"
#include "driver/domain/adapters/output/json_lines.hpp"
#include "driver/domain/adapters/output/output_signals.hpp"
#include "driver/domain/adapters/output/tool_call_events.hpp"
#include "driver/domain/adapters/output/turn_output.hpp"
#include "driver/domain/adapters/output/turn_timing.hpp"
#include "driver/domain/harness/harness_descriptor.hpp"
#include "driver/domain/runner/structured_output.hpp"
#include "driver/domain/time/utc_instant.hpp"
#include "driver/domain/turn/stopped_turn.hpp"

namespace bridlewick {
namespace {

bool ran_to_an_end(TurnStatus status) {
  return status == TurnStatus::Ok || status == TurnStatus::Nonzero;
}

// ok, nonzero, timeout and cancelled: the statuses of a child that ran.
bool child_ran(TurnStatus status) {
  return static_cast<int>(status) < static_cast<int>(TurnStatus::SpawnError);
}

bool any_tool_activity(const ActionEventLog& events) {
  for (std::size_t i = 0; i < events.size(); ++i) {
    const std::string_view kind = events.kind(i);
    if (kind == "tool_call" || kind == "tool_result") return true;
  }
  return false;
}

bool billed(const Usage& usage) {
  auto above_zero = [](const std::optional<std::uint64_t>& count) { return count && *count > 0; };
  return above_zero(usage.input_tokens) || above_zero(usage.output_tokens) ||
         above_zero(usage.cache_read_tokens) || above_zero(usage.cache_write_tokens) ||
         (usage.cost_usd && *usage.cost_usd > 0);
}

// `status` is the turn's as its result records it.
std::optional<ExecutionTelemetry> turn_telemetry(const HarnessDescriptor& descriptor,
                                                 OutputFormat output_format,
                                                 const ChildTurnOutput& output, TurnStatus status,
                                                 ActionEventLog& events, std::uint32_t attempts) {
  const std::optional<TimingTelemetry> telemetry = timing_telemetry_for(descriptor, output_format);
  // A text answer's lines are words, never markers to time tool calls by.
  const bool answer_is_text = !reads_json_lines(
      output_format, output.protocol_stdout ? StdoutKind::Protocol : StdoutKind::Printed);
  // A turn read as it ran was timed line by line already; only its end is left to do.
  auto timing_of = [&](bool mark_observed) {
    if (output.reading && output.reading->timing) {
      return output.reading->timing->finish(events, status, output.duration_ms, mark_observed);
    }
    return normalize_turn_events(events, answer_is_text ? std::vector<TimedChunk>() : output.chunks,
                                 status, output.duration_ms, telemetry, mark_observed);
  };
  if (telemetry) {
    const TurnTiming timing = timing_of(false);
    if (timing.telemetry_complete) {
      if (auto started = is_rfc3339_millis(output.started_at)) {
        ProviderMeasured measured;
        measured.started_at = *started;
        if (output.finished_at) measured.finished_at = is_rfc3339_millis(*output.finished_at);
        measured.model_ms = timing.model_ms;
        measured.tool_ms = timing.tool_ms;
        measured.time_to_first_token_ms = timing.time_to_first_token_ms;
        return measured;
      }
    }
    const bool incomplete_turn = status != TurnStatus::Ok && status != TurnStatus::Planned;
    if (incomplete_turn && attempts != 0) {
      if (auto instant = parse_utc_instant(output.started_at)) return PartialInvocation{*instant};
    }
    return std::nullopt;
  }
  const TurnTiming timing = timing_of(true);
  if (timing.observed_tool_ms) return StdoutObserved{*timing.observed_tool_ms};
  return std::nullopt;
}

// A tool that prints no session id runs under the name it was given; once it answered, that
// session holds the turn and is the one to continue, whatever its answer says.
RunResult with_named_session(RunResult result, const RunnableJob& job) {
  if (job.named_session) {
    result.session_id =
        result.status == TurnStatus::Ok ? job.named_session : std::optional<std::string>();
  }
  return result;
}

// What a captured output says (a controlled or server turn's, or one a caller built rather than
// read as it ran), read whole now as a turn's reader would have read it line by line.
void read_captured(ChildTurnOutput& output, const HarnessDescriptor& descriptor,
                   OutputFormat output_format) {
  output.reading = std::make_shared<TurnOutputReading>(
      read_turn_output(output.stdout_text, output_format, failure_dialect_of(descriptor.id),
                       output.protocol_stdout ? StdoutKind::Protocol : StdoutKind::Printed));
}

}  // namespace

std::optional<double> codex_list_price(const Usage& usage) {
  if (!usage.input_tokens || !usage.output_tokens) return std::nullopt;
  const double input = static_cast<double>(*usage.input_tokens);
  const double cached = std::min(static_cast<double>(usage.cache_read_tokens.value_or(0)), input);
  return (cached * 0.125 + (input - cached) * 1.25 +
          static_cast<double>(*usage.output_tokens) * 10.0) /
         1'000'000.0;
}

bool shows_no_work(const RunResult& result) {
  if (result.events && any_tool_activity(*result.events)) return false;
  if (billed(result.usage)) return false;
  // A running total whose share of this turn cannot be told may hold some of it.
  if (result.session_usage && billed(*result.session_usage) &&
      unsplit_usage(result.usage, result.session_usage).any()) {
    return false;
  }
  if (result.failure_kind == FailureKind::ServerOverloaded && result.text &&
      !result.text->empty() &&
      !is_service_error_text(failure_dialect_of(result.harness_id), *result.text)) {
    return false;
  }
  return true;
}

bool is_overloaded_without_work(const HarnessDescriptor& descriptor, OutputFormat output_format,
                                const ChildTurnOutput& output) {
  if (!ran_to_an_end(output.status)) return false;
  const FailureDialect dialect = failure_dialect_of(descriptor.id);
  // A turn read as it ran answers from its reading; a captured one is read now.
  std::optional<TurnOutputReading> captured;
  if (!output.reading) {
    captured =
        read_turn_output(output.stdout_text, output_format, dialect,
                         output.protocol_stdout ? StdoutKind::Protocol : StdoutKind::Printed);
  }
  const TurnOutputReading& read = output.reading ? *output.reading : *captured;
  if (!read.json_failure || read.json_failure->kind != FailureKind::ServerOverloaded) return false;
  const std::optional<UsageReading> usage = reported_usage(output);
  if (usage && billed(usage->usage)) return false;
  if (read.events && any_tool_activity(read.events->events)) return false;
  const std::optional<FinalText>& text = read.final_text;
  return !text || text->text.empty() || is_service_error_text(dialect, text->text);
}

TurnSpend spend_before(const RunnableJob& job, std::span<const RunSpend> earlier) {
  TurnSpend spend(job.session);
  for (const RunSpend& run : earlier) spend.add_run(job.descriptor->id, run);
  return spend;
}

RunResult build_job_result(const RunnableJob& job, const TurnJob& turn,
                           const ChildTurnOutput& output, const CompiledSchema* schema,
                           std::uint32_t attempts, std::span<const RunSpend> earlier) {
  return with_named_session(build_turn_result(*job.descriptor, job.executable, turn.argv,
                                              job.prompt.value_or(""), job.model, job.output_format,
                                              output, schema, attempts, spend_before(job, earlier)),
                            job);
}

void WorklessRuns::count_into(RunResult& result) {
  const Usage own = result.usage;
  const std::optional<unsigned __int128> own_ms = result.duration_ms;
  add_usage(result.usage, usage_);
  if (duration_ms_) result.duration_ms = result.duration_ms.value_or(0) + *duration_ms_;
  add_usage(usage_, own);
  if (own_ms) duration_ms_ = duration_ms_.value_or(0) + *own_ms;
}

namespace {

// One finished child turn as the phases of its result read it. Its output's meaning is its
// reading (`read`): of every line as the turn ran, or of the captured text; `handed` is the same
// output when its caller handed it over, so that what the result keeps is taken from it rather
// than copied.
struct FinishedChild {
  const HarnessDescriptor& descriptor;
  std::string id;
  FailureDialect dialect;
  OutputFormat output_format;
  const ChildTurnOutput& output;
  ChildTurnOutput* handed;
  const TurnOutputReading* read;
};

void read_final_text(RunResult& result, const FinishedChild& child) {
  if (!child_ran(child.output.status)) return;
  std::optional<FinalText> final_text = child.read->final_text;
  if (final_text) {
    result.text = std::move(final_text->text);
    result.text_source = std::move(final_text->source);
  }
}

void check_structured_answer(RunResult& result, const FinishedChild& child,
                             const CompiledSchema* schema, std::uint32_t attempts) {
  if (!schema) return;
  result.schema_attempts = attempts;
  if (!ran_to_an_end(child.output.status)) return;
  StructuredAnswer answer =
      extract_structured_output(*schema, child.descriptor.native_schema,
                                result.text.value_or(std::string()), child.output.stdout_text);
  result.schema_valid = answer.value.has_value() && answer.errors.empty();
  if (!answer.errors.empty()) result.schema_error = base::join(answer.errors, "; ");
  result.structured = std::move(answer.value);
}

// This run's usage as the harness reported it, its session and, when it did not run, neither.
void read_usage_and_events(RunResult& result, const FinishedChild& child) {
  if (!child_ran(child.output.status)) return;
  const TurnOutputReading* read = child.read;
  std::optional<UsageReading> usage = reported_usage(child.output);
  if (usage) {
    result.usage = usage->usage;
    result.usage_source = std::move(usage->source);
    result.usage_refused = std::move(usage->refused);
  }
  result.session_id = read->session_id;
  std::optional<CollectedEvents> collected;
  if (child.handed != nullptr && child.handed->reading.use_count() == 1) {
    // The events are read once more after this only through the result.
    collected = std::move(child.handed->reading->events);
  } else {
    collected = read->events;
  }
  if (collected) {
    result.events = std::move(collected->events);
    result.events_source = std::move(collected->source);
  }
}

// A turn that exited cleanly yet left nothing of a turn: in text, nothing but white space on
// stdout; in a format that promises JSON, no text, no events, no session, no structured answer,
// and not one JSON object or array in its output (a CLI that printed an error line, or nothing at
// all, and exited 0). It answered nothing, so it is read as a failed exit is.
bool printed_no_answer(const RunResult& result, const FinishedChild& child) {
  if (child.output.status != TurnStatus::Ok) return false;
  if (child.output_format == OutputFormat::Text) {
    return base::is_blank(child.output.stdout_text) && !result.structured;
  }
  if (result.text || (result.events && !result.events->empty()) || result.session_id ||
      result.structured) {
    return false;
  }
  return !child.read->printed_structure;
}

// Why a turn that ran to its end failed, if it did: a deferred tool call first, then what its
// JSON says, then for a failed exit (`status`, which a turn that printed no answer makes
// nonzero) what its texts say.
struct TurnFailure {
  std::optional<DeferredToolUse> deferred;
  std::optional<FailureSignal> signal;
  // The turn's own word that it failed: the line that ended it said so.
  std::optional<TurnEnding> said_failed;
  // Whether the signal came from the output's JSON rather than from its prose.
  bool signal_from_json = false;
};

// A failure the tool told as its whole text output, in the words that follow its prefix
// (goose's "Ran into this error: ...", which an older build printed with exit 0). Output of its
// own, however it quotes those words, is an answer.
std::optional<TurnEnding> text_failure_ending(const FinishedChild& child) {
  const std::optional<std::string_view>& prefix = child.descriptor.text_failure_prefix;
  if (!prefix || child.output.protocol_stdout) return std::nullopt;
  std::optional<std::string> words = whole_output_failure(*prefix, child.output.stdout_text);
  if (!words) return std::nullopt;
  TurnEnding ending;
  ending.failed = true;
  ending.subtype = "error";
  if (!words->empty()) ending.sentence = std::move(*words);
  return ending;
}

// A claude turn that says it was interrupted where the driver took no stop: claude ends a turn
// so when it is sent SIGINT, and in its headless runs nothing else but the driver's own interrupt
// request makes it.
bool interrupted_from_outside(const FinishedChild& child, const std::optional<TurnEnding>& ending) {
  return child.dialect == FailureDialect::ClaudeCode && ending && ending->aborted &&
         child.output.status != TurnStatus::Cancelled;
}

// How the line that ended a turn that ran to its end ended it, when it says the turn failed.
std::optional<TurnEnding> said_failed(const FinishedChild& child) {
  if (!ran_to_an_end(child.output.status)) return std::nullopt;
  if (auto ending = text_failure_ending(child)) return ending;
  std::optional<TurnEnding> ending = child.read->ending;
  if (!ending || !ending->failed) return std::nullopt;
  return ending;
}

TurnFailure classify_turn_failure(const FinishedChild& child, TurnStatus status,
                                  std::optional<TurnEnding> ending_failed) {
  TurnFailure failure;
  failure.said_failed = std::move(ending_failed);
  const ChildTurnOutput& output = child.output;
  if (!ran_to_an_end(output.status)) return failure;
  const TurnOutputReading* read = child.read;
  failure.deferred = read->deferred;
  auto from_json = read->json_failure;
  if (failure.deferred) {
    failure.signal = FailureSignal{FailureKind::ToolDeferred, "stdout", std::nullopt};
  } else if (from_json) {
    failure.signal = std::move(from_json);
    failure.signal_from_json = true;
  } else if (status == TurnStatus::Nonzero) {
    // A turn that said it failed in its JSON said all its output has to say: that output is no
    // prose to search for a cause.
    const std::string_view stdout_prose =
        failure.said_failed ? std::string_view() : std::string_view(output.stdout_text);
    const bool billed_usage = read->billed_usage;
    failure.signal =
        classify_failure_from_text(child.dialect, stdout_prose, output.stderr_text, !billed_usage);
    // Else its own words about the failure may name the cause.
    if (!failure.signal && failure.said_failed && failure.said_failed->sentence) {
      if (auto kind = classify_failure_keywords(*failure.said_failed->sentence)) {
        failure.signal = FailureSignal{*kind, "stdout", std::nullopt};
      }
    }
  }
  return failure;
}

// How much of each stream the no-answer sentence quotes from its start, and again from its end.
constexpr std::size_t kQuotedStreamBytes = 512;

// The failure of a turn that printed no answer and whose texts name no cause: the harness, the
// format it owed, and what it printed instead (each stream's head and tail).
std::string no_answer_sentence(const FinishedChild& child) {
  std::vector<std::string> printed;
  auto quote = [&](std::string_view stream, std::string_view text) {
    const std::string_view trimmed = base::trim_white_space(text);
    if (trimmed.empty()) return;
    printed.push_back(fmt::format(
        "on {}: {}", stream,
        base::head_and_tail(trimmed, "bridlewick", kQuotedStreamBytes, kQuotedStreamBytes)));
  };
  quote("stdout", child.output.stdout_text);
  quote("stderr", child.output.stderr_text);
  const std::string exited = child.output.exit_code
                                 ? fmt::format(", though it exited {}", *child.output.exit_code)
                                 : std::string();
  const std::string lacked = child.output_format == OutputFormat::Text
                                 ? std::string("its text output was empty")
                                 : fmt::format("its {} output held no JSON object or array",
                                               output_format_name(child.output_format));
  return fmt::format("harness `{}` printed no answer: {}{}; {}", child.id, lacked, exited,
                     printed.empty() ? std::string("it printed nothing")
                                     : "it printed " + base::join(printed, "; "));
}

// The words a failed turn's tool said about its failure where no line ended the turn with them:
// the sentence of its JSON that says so, else the paragraph of prose that named the cause (or,
// with no cause named, called itself an error) on the stream that carried it, standard error
// first; a text answer's stream only where nothing else said a word.
std::optional<std::string> own_failure_words(const FinishedChild& child,
                                             const TurnFailure& failure) {
  const std::string& id = child.id;
  const ChildTurnOutput& output = child.output;
  if (failure.signal_from_json) {
    if (auto sentence = failure_sentence_from_json(child.dialect, output.stdout_text);
        sentence && !sentence->empty()) {
      return fmt::format("harness `{}` reported that its turn failed: {}", id, *sentence);
    }
  }
  const std::optional<FailureKind> kind =
      failure.signal ? std::optional(failure.signal->kind) : std::nullopt;
  // Output that is JSON is quoted only where its prose named the cause.
  const bool stdout_is_prose = !reads_json_lines(
      child.output_format, output.protocol_stdout ? StdoutKind::Protocol : StdoutKind::Printed);
  const bool named_on_stdout =
      failure.signal && !failure.signal_from_json && failure.signal->source == "stdout";
  std::optional<std::string> words;
  if (!named_on_stdout) words = failure_words_of_stream(child.dialect, output.stderr_text, kind);
  if (!words && (named_on_stdout || stdout_is_prose)) {
    words = failure_words_of_stream(child.dialect, output.stdout_text, kind);
  }
  if (!words) return std::nullopt;
  if (output.exit_code && *output.exit_code != 0) {
    return fmt::format("harness `{}` exited {}: {}", id, *output.exit_code, *words);
  }
  return fmt::format("harness `{}` failed: {}", id, *words);
}

// The result's error text: the deferral, the deadline, the refusal, the turn's own word that it
// failed, a refused command line, an answer never printed, the child's own, else for a turn that
// still failed its tool's own words.
std::optional<std::string> turn_error_text(const FinishedChild& child, const TurnFailure& failure,
                                           bool no_answer, TurnStatus status, bool still_failed) {
  const std::string& id = child.id;
  if (failure.deferred) {
    const std::string call = failure.deferred->name
                                 ? fmt::format("a `{}` tool call", *failure.deferred->name)
                                 : std::string("a builtin tool call");
    return fmt::format(
        "harness `{}` deferred {} instead of executing it, so the run produced no result — you "
        "appear to be in a bridged/managed deployment where builtin tools are deferred (empty "
        "`tengu_non_deferrable_builtins`). Tool-using runs need a deployment that executes tools "
        "inline: run from a standalone environment/CI, or select a harness that executes tools "
        "inline.",
        id, call);
  }
  if (child.output.status == TurnStatus::Timeout) {
    if (!child.output.error) return std::nullopt;
    return fmt::format("harness `{}` hit its bridlewick deadline: {}", id, *child.output.error);
  }
  if (failure.signal && failure.signal->detail) {
    return fmt::format("harness `{}` refused the request before running it: {}", id,
                       *failure.signal->detail);
  }
  // claude ended its turn as interrupted, which it does when it is sent SIGINT; no stop of
  // bridlewick's was taken, or the turn would be cancelled. Its own words then are only its
  // diagnostics ("[ede_diagnostic] result_type=user ...").
  if (interrupted_from_outside(child, failure.said_failed)) {
    return fmt::format(
        "harness `{}` ended its turn as interrupted, as claude does when it is sent signal {}, "
        "before it finished; bridlewick did not send it: a user or another process stopped it",
        id, base::signal_text(SIGINT));
  }
  // The tool's own words about its failure, whether or not they name a cause: they are no
  // answer, so this is the one place of the result that keeps them.
  if (failure.said_failed) {
    if (failure.said_failed->sentence && !failure.said_failed->sentence->empty()) {
      return fmt::format("harness `{}` reported that its turn failed: {}", id,
                         *failure.said_failed->sentence);
    }
    return fmt::format("harness `{}` reported that its turn failed (`{}`) and said nothing more",
                       id, failure.said_failed->subtype.value_or("result"));
  }
  if (status == TurnStatus::Nonzero && !failure.signal) {
    // The tool printed how to call it: it refused the command line, in its own first words.
    if (auto usage = find_usage_text(child.output.stderr_text)) {
      if (usage->first_line) {
        return fmt::format("harness `{}` refused its command line: {}", id, *usage->first_line);
      }
      return fmt::format("harness `{}` refused its command line and printed only its usage text",
                         id);
    }
  }
  // A tool a signal from outside stopped printed no answer because it was stopped: that is said.
  if (no_answer && !failure.signal) {
    if (child.output.signal && child.output.error) return child.output.error;
    return no_answer_sentence(child);
  }
  if (child.output.error || !still_failed) return child.output.error;
  return own_failure_words(child, failure);
}

// A clean exit that did work (by this run's own share) clears the failure its texts suggested.
void clear_contradicted_failure(RunResult& result, const ChildTurnOutput& output) {
  if (result.failure_kind && *result.failure_kind != FailureKind::ToolDeferred &&
      result.status == TurnStatus::Ok && output.exit_code == 0 && !shows_no_work(result)) {
    result.failure_kind.reset();
    result.failure_kind_source.reset();
  }
}

// A failed turn without a kind says whether it (any of its runs) did any work.
void settle_work(RunResult& result) {
  const TurnStatus status = result.status;
  if (!result.failure_kind && (status == TurnStatus::Nonzero || status == TurnStatus::Timeout ||
                               status == TurnStatus::Cancelled)) {
    result.work = shows_no_work(result) ? WorkDone::None : WorkDone::Done;
  }
}

// The child's own record: what ran, how it ended and what it printed.
void keep_child_record(RunResult& result, const FinishedChild& child, const std::string& executable,
                       const std::vector<std::string>& command, const std::string& prompt,
                       const std::optional<std::string>& model) {
  const ChildTurnOutput& output = child.output;
  result.bin = executable;
  result.command = command;
  result.prompt = prompt;
  result.model = model;
  result.output_format = child.output_format;
  result.exit_code = output.exit_code;
  result.signal = output.signal;
  if (child.handed != nullptr) {
    result.stdout_text = std::move(child.handed->stdout_text);
    result.stderr_text = std::move(child.handed->stderr_text);
  } else {
    result.stdout_text = output.stdout_text;
    result.stderr_text = output.stderr_text;
  }
  result.left_running = output.left_running;
  result.left_ended = output.left_ended;
  result.available = true;
}

RunResult build_result(const HarnessDescriptor& descriptor, const std::string& executable,
                       const std::vector<std::string>& command, const std::string& prompt,
                       const std::optional<std::string>& model, OutputFormat output_format,
                       const ChildTurnOutput& output, ChildTurnOutput* handed,
                       const CompiledSchema* schema, std::uint32_t attempts,
                       const TurnSpend& before) {
  const FinishedChild child{descriptor,
                            std::string(descriptor.id),
                            failure_dialect_of(descriptor.id),
                            output_format,
                            output,
                            handed,
                            output.reading.get()};
  RunResult result;
  result.status = output.status;
  // The no-work test below reads the dialect of the harness.
  result.harness = child.id;
  result.harness_id = child.id;

  read_final_text(result, child);
  check_structured_answer(result, child, schema, attempts);
  read_usage_and_events(result, child);
  // What this run spent is its share over what its session had reached; the turn's usage is
  // that added to its earlier runs' once this run's own failure is judged.
  TurnSpend spend = before;
  TurnSpend::RunShare share = spend.add_run(
      child.id,
      RunSpend{child_ran(output.status) ? std::optional<Usage>(result.usage) : std::nullopt,
               result.session_id, output.duration_ms});
  result.usage = std::move(share.own);
  result.session_usage = std::move(share.totals);
  // A turn that printed no answer failed: its status says so, while its exit code stays what
  // the process returned.
  const bool no_answer = printed_no_answer(result, child);
  if (no_answer) result.status = TurnStatus::Nonzero;
  // A turn whose last word says it failed failed, whatever its exit code.
  std::optional<TurnEnding> ending_failed = said_failed(child);
  if (ending_failed) {
    result.status = TurnStatus::Nonzero;
    // Words that report a failure are no answer, in whatever format they came; a tool may say
    // its failure twice, the second time as a message of its own (claude's synthetic assistant
    // message), and those words are no answer either.
    const bool repeated = ending_failed->sentence && result.text &&
                          base::trim_white_space(*result.text) == *ending_failed->sentence;
    if (child.output_format == OutputFormat::Text || repeated) {
      result.text.reset();
      result.text_source.reset();
    }
  }
  ActionEventLog no_events;
  result.telemetry = turn_telemetry(descriptor, output_format, output, result.status,
                                    result.events ? *result.events : no_events, attempts);

  const bool interrupted = interrupted_from_outside(child, ending_failed);
  const TurnFailure failure = classify_turn_failure(child, result.status, std::move(ending_failed));
  if (failure.signal) {
    result.failure_kind = failure.signal->kind;
    result.failure_kind_source = failure.signal->source;
  }
  clear_contradicted_failure(result, output);
  const bool still_failed = result.status == TurnStatus::Nonzero || result.failure_kind;
  result.error = turn_error_text(child, failure, no_answer, result.status, still_failed);
  result.usage = spend.own();
  result.session_usage = spend.session_totals();
  if (child.id == "codex" && !result.usage.cost_usd && model == "gpt-5-codex") {
    result.usage.cost_usd = codex_list_price(result.usage);
  }
  settle_work(result);
  // Whatever the tool printed about a stop the run took (a failed result line, no answer), the
  // stop is how the turn ended, in the child's words of how the tool was stopped.
  if (output.status == TurnStatus::Cancelled) {
    settle_stopped_turn(result, TurnStop{TurnStopKind::Cancel, output.error});
  }
  keep_child_record(result, child, executable, command, prompt, model);
  if (interrupted) result.signal = SIGINT;
  result.duration_ms = spend.duration_ms();
  result.attempts = attempts;
  return result;
}

}  // namespace

RunResult build_turn_result(const HarnessDescriptor& descriptor, const std::string& executable,
                            const std::vector<std::string>& command, const std::string& prompt,
                            const std::optional<std::string>& model, OutputFormat output_format,
                            const ChildTurnOutput& output, const CompiledSchema* schema,
                            std::uint32_t attempts, const TurnSpend& before) {
  if (output.reading) {
    return build_result(descriptor, executable, command, prompt, model, output_format, output,
                        nullptr, schema, attempts, before);
  }
  // The result keeps the texts of this copy, which it alone reads.
  ChildTurnOutput captured = output;
  read_captured(captured, descriptor, output_format);
  return build_result(descriptor, executable, command, prompt, model, output_format, captured,
                      &captured, schema, attempts, before);
}

RunResult build_job_result(const RunnableJob& job, const TurnJob& turn, ChildTurnOutput&& output,
                           const CompiledSchema* schema, std::uint32_t attempts,
                           std::span<const RunSpend> earlier) {
  if (!output.reading) read_captured(output, *job.descriptor, job.output_format);
  return with_named_session(
      build_result(*job.descriptor, job.executable, turn.argv, job.prompt.value_or(""), job.model,
                   job.output_format, output, &output, schema, attempts,
                   spend_before(job, earlier)),
      job);
}

}  // namespace bridlewick
