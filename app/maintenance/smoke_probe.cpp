// One smoke probe through the harness driver's executable and the retry around it. The run
// report is read tolerantly (unknown members ignored, wrong types taken as absent), because it
// is another program's output; the decision to retry rests only on what the report proves was
// not spent.
#include "app/maintenance/smoke_probe.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <thread>

#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/json/json_writer.hpp"
#include "base/proc/child_process.hpp"
#include "base/text/utf8.hpp"

namespace tessaloom {
namespace {

constexpr std::string_view kProbePrompt = "Reply with the single word: ok";
constexpr std::string_view kSmokeMember = "smoke";
// The first probe counts too, so three attempts leave room for two pauses at the most.
constexpr std::uint32_t kMaxAttempts = 3;

// One row pairs the report's word with its tag, and the table is searched both ways: by word when
// parsing and by tag when printing.
struct WordKind {
  std::string_view word;
  SmokeFailureKind::Tag tag;
};
// `Other` has no row on purpose: both lookups fall through to the carried text for it. A new tag
// needs a row here, or its word would print as the text in `other`.
constexpr WordKind kKindWords[] = {
    {"quota", SmokeFailureKind::Tag::Quota},
    {"auth", SmokeFailureKind::Tag::Auth},
    {"server-overloaded", SmokeFailureKind::Tag::ServerOverloaded},
    {"skipped", SmokeFailureKind::Tag::Skipped},
};

// A member of an object value, or nothing when the value is no object or lacks it.
const base::Json* member(const base::Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(std::string(key));
  // The pointer leads into `value` itself, so it is good only while the report it came from lives
  // unchanged.
  return it == value.end() ? nullptr : &*it;
}

const base::Json* object_member(const base::Json& value, std::string_view key) {
  const base::Json* found = member(value, key);
  return found != nullptr && found->is_object() ? found : nullptr;
}

const std::string* string_member(const base::Json& value, std::string_view key) {
  const base::Json* found = member(value, key);
  return found != nullptr && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

std::string stderr_text(const std::string& bytes) {
  return std::string(base::trim_white_space(base::utf8_lossy(bytes)));
}

// One counter of a usage record: absent or null, else a non-negative integer within 64 bits.
// Gives false when the value does not read as one.
bool read_counter(const base::Json* value, std::optional<std::uint64_t>& out) {
  // Absent is not an error: `out` stays empty, and spent_nothing later counts it as zero.
  if (value == nullptr || value->is_null()) return true;
  // A value such as -1, 2.5 or "3" is refused here. That makes the whole usage unreadable, which
  // in the end rules out a retry.
  if (!value->is_number_unsigned()) return false;
  out = value->get<std::uint64_t>();
  return true;
}

bool read_cost(const base::Json* value, std::optional<double>& out) {
  if (value == nullptr || value->is_null()) return true;
  if (!value->is_number()) return false;
  out = value->get<double>();
  return true;
}

// Whether a usage value proves nothing was spent; nothing when it does not read as a usage.
std::optional<bool> spent_nothing(const base::Json& usage) {
  static constexpr const char* kCounters[] = {"input_tokens", "output_tokens", "cache_read_tokens",
                                              "cache_write_tokens"};
  // Filled in the order of `kCounters`, whichever form the usage takes.
  std::optional<std::uint64_t> counters[4];
  std::optional<double> cost;
  if (usage.is_object()) {
    for (std::size_t i = 0; i < 4; ++i) {
      if (!read_counter(member(usage, kCounters[i]), counters[i])) return std::nullopt;
    }
    if (!read_cost(member(usage, "cost_usd"), cost)) return std::nullopt;
  } else if (usage.is_array() && usage.size() == 5) {
    // The array form has no names, so position decides: the four counters in the order of
    // `kCounters`, then the cost as the fifth element.
    for (std::size_t i = 0; i < 4; ++i) {
      if (!read_counter(&usage[i], counters[i])) return std::nullopt;
    }
    if (!read_cost(&usage[4], cost)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // Missing counters count as zero, so {} gives true, while {"output_tokens": 3} gives false.
  for (const auto& counter : counters) {
    if (counter.value_or(0) != 0) return false;
  }
  return !(cost.value_or(0.0) > 0.0);
}

// A failed run may be repeated only when every result reported no classified failure and
// nothing spent.
bool failure_is_retryable(const base::Json& report) {
  const base::Json* results = member(report, "results");
  // A report without any results proves nothing about spending, so it is never a reason to try
  // again.
  if (results == nullptr || !results->is_array() || results->empty()) return false;
  for (const base::Json& result : *results) {
    if (!result.is_object()) continue;
    const base::Json* kind = member(result, "failure_kind");
    // Any non-null value stops the retry, a word outside `kKindWords` or a value of the wrong type
    // included.
    if (kind != nullptr && !kind->is_null()) return false;
    const base::Json* usage = member(result, "usage");
    if (usage == nullptr || usage->is_null()) continue;
    // The comparison is with an optional: an empty one also differs from true, so a usage that
    // cannot be read is treated as money spent.
    if (spent_nothing(*usage) != true) return false;
  }
  return true;
}

// " (provider record: ...)" from the result of the harness that ran, or "".
std::string provider_record_text(const base::Json& report, std::string_view ran) {
  // The text begins with a space so that judge_failure can put it straight after its sentence. A
  // result with status "failed" and exit code 1 gives " (provider record: status failed, exit 1)".
  const base::Json* results = member(report, "results");
  if (results == nullptr || !results->is_array()) return "";
  for (const base::Json& result : *results) {
    const std::string* harness = string_member(result, "harness");
    // The first result of this harness decides; later ones with the same name are not looked at,
    // even when the first has nothing to tell.
    if (harness == nullptr || *harness != ran) continue;
    std::vector<std::string> parts;
    if (const auto* status = string_member(result, "status")) {
      parts.push_back(fmt::format("status {}", *status));
    }
    if (const auto* kind = string_member(result, "failure_kind")) {
      parts.push_back(fmt::format("failure {}", *kind));
    }
    if (const auto* error = string_member(result, "error")) {
      parts.push_back(fmt::format("error {}", *error));
    }
    if (const base::Json* code = member(result, "exit_code")) {
      // The unsigned test has to come first, because is_number_integer holds for unsigned values
      // too. Values above the signed 64-bit maximum are left out, and negative ones are printed by
      // the other branch.
      if (code->is_number_unsigned()) {
        const auto value = code->get<std::uint64_t>();
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          parts.push_back(fmt::format("exit {}", value));
        }
      } else if (code->is_number_integer()) {
        parts.push_back(fmt::format("exit {}", code->get<std::int64_t>()));
      }
    }
    if (parts.empty()) return "";
    return fmt::format(" (provider record: {})", fmt::join(parts, ", "));
  }
  return "";
}

// Not retryable unless the caller says so, which makes each failure found by judge_pass final.
SmokeFailed member_failure(std::string text, bool retryable = false) {
  return SmokeFailed{AppError::member(std::string(kSmokeMember), std::move(text)), retryable};
}

// Exit status 0 alone does not pass a probe: the report must also name the harness that ran, and
// each candidate passed over must have one of the known reasons.
SmokeAttempt judge_pass(const base::Json& report) {
  std::vector<SmokeFallThrough> fell_through;
  const base::Json* fallback = object_member(report, "fallback");
  if (fallback != nullptr) {
    const base::Json* entries = member(*fallback, "fell_through");
    if (entries != nullptr && entries->is_array()) {
      for (const base::Json& entry : *entries) {
        // An entry lacking its reason reads as "unidentified", which parses as `Other` and so
        // fails the probe below instead of being overlooked.
        fell_through.push_back(
            {report_value_text(member(entry, "harness")),
             parse_smoke_failure_kind(report_value_text(member(entry, "reason")))});
      }
    }
  }
  // This comes before the look at `ran`, so an unknown reason fails the probe even when a later
  // candidate ran the turn.
  for (const auto& entry : fell_through) {
    if (entry.kind.tag != SmokeFailureKind::Tag::Other) continue;
    return member_failure(fmt::format(
        "{} stepped aside as {}, which is not a classification a chain steps past \u2014 that "
        "record carries work the provider already billed for",
        entry.harness, entry.kind.other));
  }
  const std::string* ran = fallback != nullptr ? string_member(*fallback, "ran") : nullptr;
  // The 1 only holds for a single probe; smoke_with_retry replaces it with the number of the
  // attempt that passed.
  if (ran != nullptr && !ran->empty()) return SmokePass{*ran, std::move(fell_through), 1};
  if (fell_through.empty()) {
    return member_failure("no candidate ran the turn, and the chain recorded none");
  }
  std::vector<std::string> listed;
  for (const auto& entry : fell_through) {
    listed.push_back(fmt::format("{} [{}]", entry.harness, smoke_failure_kind_word(entry.kind)));
  }
  return member_failure(fmt::format("no candidate ran the turn: {}", fmt::join(listed, ", ")));
}

// Handles a report that arrived with an exit status other than 0. Of the two judges, only this one
// can ask for another attempt, and it leaves that decision to failure_is_retryable.
SmokeAttempt judge_failure(const std::string& program, const base::ExitStatus& status,
                           const base::Json& report, const std::string& stderr_line) {
  const base::Json* fallback = object_member(report, "fallback");
  const std::string* ran_member = fallback != nullptr ? string_member(*fallback, "ran") : nullptr;
  const std::string ran = ran_member != nullptr ? *ran_member : "no candidate";
  // An empty `code` means the child ended without an exit status of its own.
  const std::string exit_text =
      status.code ? fmt::format("{}", *status.code) : std::string("on a signal");
  return member_failure(
      fmt::format("{} exited {} having run {}: the turn was attempted and did not succeed, so "
                  "this launch path is not proven{} \u2014 {}",
                  program, exit_text, ran, provider_record_text(report, ran), stderr_line),
      failure_is_retryable(report));
}

}  // namespace

SmokeFailureKind parse_smoke_failure_kind(std::string_view text) {
  for (const auto& row : kKindWords) {
    if (row.word == text) return SmokeFailureKind{row.tag, {}};
  }
  return SmokeFailureKind{SmokeFailureKind::Tag::Other, std::string(text)};
}

// The view points either into the static table or into `kind.other`, so for `Other` it must not
// outlive `kind`.
std::string_view smoke_failure_kind_word(const SmokeFailureKind& kind) {
  for (const auto& row : kKindWords) {
    if (row.tag == kind.tag) return row.word;
  }
  return kind.other;
}

std::string report_value_text(const base::Json* value) {
  // A null pointer means the member is missing. A JSON null that is present goes on to the last
  // line and is written as JSON.
  if (value == nullptr) return "unidentified";
  if (value->is_string()) return value->get<std::string>();
  return base::to_compact_json(*value);
}

void pause_monotonic(std::chrono::seconds duration) {
  // sleep_for measures on the steady clock and sleeps on after an interruption.
  std::this_thread::sleep_for(duration);
}

SmokeAttempt run_smoke_turn(const std::string& program, const std::string& dir) {
  base::ChildSpec spec;
  spec.program = program;
  spec.args = {"run",  "--cwd",     dir,        "--format",
               "json", "--compact", "--prompt", std::string(kProbePrompt)};
  spec.cwd = std::filesystem::path(dir);
  // With no input to read, the child cannot sit waiting for someone to type.
  spec.stdin_mode = base::ChildStdio::null;
  auto run = base::run_captured(std::move(spec));
  if (!run) {
    return SmokeFailed{
        AppError::config(fmt::format("cannot run {}: {}", program, run.error().text)),
        run.error().os_error != ENOENT};
  }
  const std::string stderr_line = stderr_text(run->stderr_bytes);
  // The report is parsed before the exit status is looked at, since both judges need it. Output
  // that does not parse is a final error, even after exit status 0.
  auto report = base::parse_json(run->stdout_bytes);
  if (!report) {
    return SmokeFailed{AppError::config(fmt::format("{} answered no report ({}): {}", program,
                                                    report.error().render(), stderr_line)),
                       false};
  }
  if (run->status.exited_with(0)) return judge_pass(*report);
  return judge_failure(program, run->status, *report, stderr_line);
}

SmokeResult smoke_with_retry(const std::string& program, const std::string& dir,
                             const SmokePause& pause) {
  // The loop has no end condition because its body returns on a pass, on a final failure and on
  // the last attempt.
  for (std::uint32_t attempt = 1;; ++attempt) {
    SmokeAttempt outcome = run_smoke_turn(program, dir);
    if (auto* pass = std::get_if<SmokePass>(&outcome)) {
      pass->attempts = attempt;
      return std::move(*pass);
    }
    auto& failed = std::get<SmokeFailed>(outcome);
    if (!failed.retryable) return std::unexpected(std::move(failed.error));
    // Checked before the pause, so nothing is slept after the third failure.
    if (attempt == kMaxAttempts) {
      const std::string tail = fmt::format(
          " (after {} attempts, none of which spent anything): rerun `tessaloom smoke` on an "
          "idle host to tell a saturated one from a launch path that does not work",
          kMaxAttempts);
      // The alternatives of the error keep their sentence in either `text` or `message`, and the
      // choice is made at compile time. A new alternative with neither member would not compile
      // here.
      std::visit(
          [&](auto& error) {
            if constexpr (requires { error.text; }) {
              error.text += tail;
            } else {
              error.message += tail;
            }
          },
          failed.error.error);
      return std::unexpected(std::move(failed.error));
    }
    // 2 s after the first failure, 4 s after the second.
    pause(std::chrono::seconds(2 * attempt));
  }
}

}  // namespace tessaloom
