// The harness member engine: one `bridlewick` member's turn, run through the driver on a thread
// of its own while the member's launch thread watches it with the liveness rules, turning what
// the driver reports into the member's events, report and outcome.
#include "app/harness/harness_engine.hpp"

#include <atomic>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "app/event/emitter.hpp"
#include "app/event/payloads.hpp"
#include "app/harness/driver_report.hpp"
#include "app/harness/liveness.hpp"
#include "app/harness/pre_turn.hpp"
#include "app/run/heartbeat_writer.hpp"
#include "app/run/member_report.hpp"
#include "app/run/outcome_channel.hpp"
#include "app/scratch/scratch_process.hpp"
#include "base/json/json.hpp"
#include "base/proc/child_process.hpp"
#include "base/text/utf8.hpp"
#include "bus/bounds/bounds.hpp"
#include "driver/domain/runner/chain_rules.hpp"
#include "driver/io/runner/run_harnesses.hpp"
#include "driver/io/turn/spawn_hook.hpp"

namespace tessaloom {
namespace {

using bridlewick::RunOutcome;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kInstructionBytes = 4096;

// The one message the engine thread sends: the driver's outcome, or its refusal's text.
using EngineReply = std::variant<RunOutcome, std::string>;
using ReplyChannel = Channel<EngineReply>;

// The member's single turn as the sink and the engine share it; `emitted` makes turn-started
// appear at most once between them.
struct TurnState {
  std::string instruction;
  bool instruction_truncated = false;
  std::string started_at;
  std::atomic<bool> emitted{false};
};

void emit_turn_started_once(TurnState& turn, const EventEmitter& emitter) {
  if (turn.emitted.exchange(true)) return;
  TurnStart record;
  record.turn = 1;
  record.role = "assistant";
  record.instruction = turn.instruction;
  record.instruction_truncated = turn.instruction_truncated;
  record.started_at = turn.started_at;
  record.origin = InstructionOrigin::Task;
  emit_event(emitter, EventKind::TurnStarted, instruction_to_value(record));
}

// Receives every tool-call event the driver records for the turn, on the driver's threads.
class HarnessEventSink final : public bridlewick::ActionEventSink {
 public:
  HarnessEventSink(EventEmitter emitter, std::shared_ptr<TurnState> turn, Clock::time_point start,
                   std::shared_ptr<std::atomic<std::uint64_t>> last_activity_ms,
                   std::shared_ptr<std::atomic<bool>> stop)
      : emitter_(std::move(emitter)),
        turn_(std::move(turn)),
        start_(start),
        last_activity_ms_(std::move(last_activity_ms)),
        stop_(std::move(stop)) {}

  bool on_event(std::string_view, const bridlewick::ActionEvent& event) override {
    last_activity_ms_->store(millis_since(start_, Clock::now()));
    try {
      emit_turn_started_once(*turn_, emitter_);
      const TurnActivity activity = bound_event_text(
          event.kind, event.name, event.input,
          event.output ? std::optional<std::string_view>(*event.output) : std::nullopt,
          event.tool_call_id, event.index);
      emit_event(emitter_, EventKind::TurnActivity, tool_output_to_value(activity));
    } catch (...) {
      // Only building an event can throw (out of memory); the turn itself goes on.
    }
    return stop_->load();
  }

 private:
  EventEmitter emitter_;
  std::shared_ptr<TurnState> turn_;
  Clock::time_point start_;
  std::shared_ptr<std::atomic<std::uint64_t>> last_activity_ms_;
  std::shared_ptr<std::atomic<bool>> stop_;
};

// Marks every child the driver starts for the member, so the liveness rules can measure it and
// a condemnation can find it. The driver puts each child in its own group already.
class HarnessSpawnHook final : public bridlewick::SpawnHook {
 public:
  explicit HarnessSpawnHook(std::string marker) : marker_(std::move(marker)) {}
  void prepare(base::ChildSpec& command) override {
    command.env_add.emplace_back(std::string(kScratchDirVar), marker_);
  }
  void group(const base::ChildProcess&) override {}

 private:
  std::string marker_;
};

std::string trimmed(std::string_view text) {
  return std::string(base::trim_white_space(text));
}

EngineOutcome report_harness_member_death(const EventEmitter& emitter, LivenessRule rule,
                                          FailureCause cause, std::string_view detail,
                                          std::vector<FallbackCandidate> candidates) {
  FailureDisposition disposition;
  disposition.rule = rule;
  disposition.cause = cause;
  const auto bounded = quillmere::bound_tail(trimmed(detail));
  disposition.detail = bounded.text;
  disposition.truncated = bounded.truncated;
  disposition.candidates = std::move(candidates);
  emit_event(emitter, EventKind::MemberDied, failure_disposition_to_value(disposition));
  return engine_outcome::Died{std::move(disposition)};
}

void emit_fallback_advanced(const EventEmitter& emitter,
                            const std::optional<bridlewick::FallbackReport>& fallback) {
  if (!fallback) return;
  for (const auto& entry : fallback->fell_through) {
    FallbackStep step;
    step.identity = entry.harness;
    step.reason = std::string(bridlewick::fall_through_reason_word(entry.reason));
    emit_event(emitter, EventKind::FallbackAdvanced, harness_identity_to_value(step));
  }
}

FallbackCandidate candidate_of(const bridlewick::RunResult& result) {
  FallbackCandidate candidate;
  candidate.identity = result.harness_id;
  if (result.failure_kind) {
    candidate.failure_kind = std::string(bridlewick::failure_kind_word(*result.failure_kind));
  }
  std::string detail;
  for (const std::string_view text :
       {std::string_view(result.error.value_or(std::string())),
        std::string_view(result.stderr_text), std::string_view(result.stdout_text)}) {
    if (!base::is_blank(text)) {
      detail = trimmed(text);
      break;
    }
  }
  const auto bounded = quillmere::bound_tail(detail);
  candidate.detail = bounded.text;
  candidate.truncated = bounded.truncated;
  return candidate;
}

// The result whose usage turn-completed reports: the first without a fallback chain, the one
// that ran with one, none when the chain ran out.
const bridlewick::RunResult* usage_result(const bridlewick::RunReport& report) {
  if (report.results.empty()) return nullptr;
  if (!report.fallback) return &report.results.front();
  if (!report.fallback->ran) return nullptr;
  const std::string& ran = *report.fallback->ran;
  for (auto it = report.results.rbegin(); it != report.results.rend(); ++it) {
    if (it->harness_id == ran || it->harness == ran) return &*it;
  }
  return &report.results.back();
}

// Ends a member a liveness rule condemned: stops its turn, signals its processes until the
// engine answers or the wait runs out, and publishes the death.
EngineOutcome condemn_member(ReplyChannel::Receiver& replies, std::atomic<bool>& stop,
                             const EventEmitter& emitter, LivenessRule rule,
                             const std::filesystem::path& marker,
                             const HarnessEngineOptions& options, bool& answered) {
  stop.store(true);
  const auto deadline = Clock::now() + options.condemn_wait;
  std::uint64_t signalled = options.signal_processes(marker);
  answered = false;
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    std::optional<EngineReply> reply;
    const auto wait = replies.recv_until(std::min(now + options.condemn_step, deadline), reply);
    if (wait == ReplyChannel::Receiver::Wait::Value) {
      if (const auto* outcome = std::get_if<RunOutcome>(&*reply)) {
        emit_fallback_advanced(emitter, outcome->report.fallback);
      }
      answered = true;
      break;
    }
    if (wait == ReplyChannel::Receiver::Wait::Closed) break;
    signalled += options.signal_processes(marker);
  }
  const std::string_view word = liveness_rule_word(rule);
  const std::string detail =
      answered
          ? fmt::format(
                "the {} rule condemned this member; its engine tore down {} process(es) "
                "and stopped",
                word, signalled)
          : fmt::format(
                "the {} rule condemned this member; {} process(es) were signalled and "
                "its engine did not answer inside {}s, so the run gave up on it",
                word, signalled,
                std::chrono::duration_cast<std::chrono::seconds>(options.condemn_wait).count());
  return report_harness_member_death(emitter, rule, FailureCause::Cancelled, detail, {});
}

// The driver's outcome made into the member's: report.json and member-settled on success, a
// provider failure otherwise.
EngineOutcome finish_turn(const RunOutcome& outcome, TurnState& turn, const EventEmitter& emitter,
                          const std::filesystem::path& member_dir) {
  const bridlewick::RunReport& report = outcome.report;
  emit_fallback_advanced(emitter, report.fallback);
  if (!outcome.failed) {
    emit_turn_started_once(turn, emitter);
    TurnUsage usage;
    usage.turn = 1;
    usage.role = "assistant";
    if (const auto* result = usage_result(report)) usage.usage = result->usage;
    usage.started_at = turn.started_at;
    usage.finished_at = format_timestamp();
    emit_event(emitter, EventKind::TurnCompleted, turn_usage_to_value(usage));
    return write_settled_report_json(emitter, driver_report_json(report), member_dir);
  }
  // The driver reports a failed run as exit status 1.
  const std::string detail =
      outcome.failure_text.value_or(fmt::format("the turn exited {} without a report", 1));
  std::vector<FallbackCandidate> candidates;
  FailureCause cause = FailureCause::Unclassified;
  if (report.fallback && !report.fallback->ran) {
    cause = FailureCause::FallbackChainExhausted;
    for (const auto& result : report.results) candidates.push_back(candidate_of(result));
  }
  return report_harness_member_death(emitter, LivenessRule::ProviderFailure, cause, detail,
                                     std::move(candidates));
}

HarnessEngineOptions with_defaults(HarnessEngineOptions options) {
  if (!options.run_driver) {
    options.run_driver = [](bridlewick::RunRequest request, bridlewick::RunContext context,
                            bridlewick::SpawnHook* hook) {
      return bridlewick::run_harnesses(std::move(request), std::move(context), hook);
    };
  }
  if (!options.measure_cpu) options.measure_cpu = measure_scratch_cpu;
  if (!options.signal_processes) options.signal_processes = signal_scratch_processes;
  return options;
}

}  // namespace

InstructionText instruction_of(std::string_view prompt) {
  std::size_t end = std::min(prompt.size(), kInstructionBytes);
  while (end < prompt.size() && end > 0 &&
         (static_cast<unsigned char>(prompt[end]) & 0xC0) == 0x80) {
    --end;
  }
  return InstructionText{std::string(prompt.substr(0, end)), prompt.size() > end};
}

bridlewick::RunRequest harness_member_request(const HarnessLaunch& launch, std::string prompt) {
  bridlewick::RunRequest request;
  request.prompts.push_back(std::move(prompt));
  request.config_files.push_back(launch.config_file);
  request.cwd = launch.worktree;
  request.events = true;
  request.stream = launch.no_stream ? std::optional<bool>() : std::optional<bool>(true);
  request.control = false;
  return request;
}

HarnessMemberEngine::HarnessMemberEngine(HarnessEngineOptions options)
    : options_(with_defaults(std::move(options))) {}

EngineOutcome HarnessMemberEngine::run(const MemberLaunch& launch, const EventEmitter& emitter,
                                       const WatchdogTimeouts& timeouts,
                                       const std::filesystem::path& member_dir) {
  const auto* harness = std::get_if<HarnessLaunch>(&launch.configs.launch);
  if (harness == nullptr) {
    return end_unstartable(emitter, "this member has no harness launch record to run");
  }
  std::string prompt =
      run_pre_turn(harness->pre_turn, harness->worktree, member_dir, emitter, harness->task);

  auto turn = std::make_shared<TurnState>();
  auto instruction = instruction_of(prompt);
  turn->instruction = std::move(instruction.text);
  turn->instruction_truncated = instruction.truncated;
  turn->started_at = format_timestamp();

  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto last_activity_ms = std::make_shared<std::atomic<std::uint64_t>>(0);
  bridlewick::RunRequest request = harness_member_request(*harness, std::move(prompt));
  const auto start = Clock::now();
  bridlewick::RunContext context;
  // The driver's own waits see the stop flag as well as the sink's answers do.
  context.stop_flag = stop;
  context.event_sink = std::make_shared<HarnessEventSink>(clone_event_emitter(emitter), turn, start,
                                                          last_activity_ms, stop);
  auto hook = std::make_shared<HarnessSpawnHook>(scratch_dir_text(member_dir));

  auto [sender, replies] = ReplyChannel::open();
  std::function<void()> body = [run_driver = options_.run_driver, request = std::move(request),
                                context = std::move(context), hook,
                                sender = std::move(sender)]() mutable {
    try {
      auto result = run_driver(std::move(request), std::move(context), hook.get());
      if (result) {
        sender.send(EngineReply(std::move(*result)));
      } else {
        sender.send(EngineReply(bridlewick::fmt_driver_error(result.error())));
      }
    } catch (...) {
      // No reply: the watch loop sees the channel close and reports the engine's end.
    }
  };
  std::thread engine;
  try {
    engine = options_.start_thread ? options_.start_thread(std::move(body))
                                   : std::thread(std::move(body));
  } catch (...) {
    return end_unstartable(emitter, engine_thread_failure_text(std::current_exception()));
  }

  std::unique_ptr<HeartbeatWriter> heartbeat;
  if (options_.heartbeat_thread) heartbeat = spawn_heartbeat_writer(member_dir, start);
  const auto cadence = member_heartbeat_cadence(timeouts.heartbeat);
  auto last_heartbeat_event = Clock::now();
  ActivityRuleState activity = new_activity_rule_state(start, timeouts.stall);
  const CpuSampler sample_cpu = [&] { return options_.measure_cpu(member_dir); };

  bool detach = false;
  EngineOutcome outcome;
  for (;;) {
    std::optional<EngineReply> reply;
    const auto wait = replies.recv_until(Clock::now() + options_.watch_slice, reply);
    if (wait == ReplyChannel::Receiver::Wait::Timeout) {
      const auto now = Clock::now();
      const std::uint64_t beat = heartbeat ? heartbeat->last_beat() : 0;
      std::optional<LivenessRule> condemned;
      if (heartbeat_rule_condemns(beat, start, now, timeouts.heartbeat)) {
        condemned = LivenessRule::Heartbeat;
      } else {
        if (now - last_heartbeat_event >= cadence) {
          emit_event(emitter, EventKind::MemberHeartbeat, base::Json::object());
          last_heartbeat_event = now;
        }
        if (check_activity_rule(activity, last_activity_ms->load(), Clock::now(), sample_cpu)) {
          condemned = LivenessRule::Activity;
        }
      }
      if (!condemned) continue;
      bool answered = false;
      outcome = condemn_member(replies, *stop, emitter, *condemned, member_dir, options_, answered);
      detach = !answered;
      break;
    }
    if (wait == ReplyChannel::Receiver::Wait::Closed) {
      outcome = report_harness_member_death(emitter, LivenessRule::ProviderFailure,
                                            FailureCause::Unclassified,
                                            "the bridlewick engine ended without answering", {});
      break;
    }
    if (const auto* refusal = std::get_if<std::string>(&*reply)) {
      outcome = end_unstartable(emitter, *refusal);
    } else {
      outcome = finish_turn(std::get<RunOutcome>(*reply), *turn, emitter, member_dir);
    }
    break;
  }
  // An engine that answered is about to end; one that did not is left to end on its own.
  if (engine.joinable()) {
    if (detach) {
      engine.detach();
    } else {
      engine.join();
    }
  }
  return outcome;
}

}  // namespace tessaloom
