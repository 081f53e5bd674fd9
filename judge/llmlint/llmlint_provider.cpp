// The llmlint provider: its labelled `lint` runs, their verdicts by exit code, and the version
// probe.
#include "judge/llmlint/llmlint_provider.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <map>
#include <vector>

#include "base/error/try.hpp"
#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"
#include "judge/llmlint/llmlint_kind.hpp"
#include "judge/spawn/provider_child_run.hpp"

namespace vantorel {
namespace {

// Runs llmlint as a child process and turns its exit code and report into a judge's verdict: 0
// passes, 1 fails, and anything else is an error. The boolean judgement and the supervisor
// decision share one run function, which labels the run, starts it, stores its state and hands the
// captured output to the verdict reader. The provider carries the state between calls: label and
// session are set beforehand, and the last run waits there until it is taken. The version probe
// works on a provider of its own.
constexpr std::size_t kLabelValueMax = 256;
// Counted in characters, not bytes, as is the label limit above.
constexpr std::size_t kDetailMax = 4096;
constexpr std::string_view kHistoryLine = "See full results with `llmlint history ";

// Standard error is kept for the history line and a failure's detail: its head and its tail,
// the history line coming last.
constexpr std::size_t kStderrHeadTail = std::size_t{1} << 20;

// Runs `bin` with `args` (no input) as a provider child, to its end.
std::expected<ProviderChildEnd, ProviderError> run_llmlint_process(LlmlintProvider& provider,
                                                                   std::vector<std::string> args,
                                                                   std::string_view role) {
  ProviderChildCall call{.role = role, .judge_side = true};
  call.command.program = provider.bin;
  call.command.args = std::move(args);
  call.stderr_head_tail = kStderrHeadTail;
  // The callback holds provider and role by reference, so it must not be kept beyond this call.
  call.words = ChildRunWords{
      .start_failed =
          [&](const base::FsError& error) {
            return ProviderError::provider(
                std::string(role),
                fmt::format("could not run llmlint `{}` (the provider's `bin`): {}. Is llmlint "
                            "installed and on PATH?",
                            provider.bin, error.text),
                ProviderFailureKind::Spawn);
          },
      .unfinished = fmt::format("llmlint `{}` did not complete: ", provider.bin),
      .over_limit = output_limit_text("llmlint", "report"),
  };
  return run_provider_child(provider.spawn, std::move(call));
}

// The lines are views into text, which must outlive them. A final line feed yields one more empty
// line, so "a\r\nb\n" gives "a", "b" and "", and empty text gives a single empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    const auto feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (feed == std::string_view::npos) break;
    text.remove_prefix(feed + 1);
  }
  return lines;
}

// ASCII digits alone (no sign) within 64 bits.
std::optional<std::uint64_t> parse_digits(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops at the first non-digit without an error, so the end check is what rejects
  // "12a". A value beyond 64 bits is rejected through the error code.
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Why llmlint's `--label` would refuse a value, if it would.
std::optional<std::string_view> label_refusal(std::string_view value) {
  // Each reason is worded to complete the phrase "the value ..." in the caller's message.
  if (value.empty()) return "is empty";
  if (base::utf8_char_count(value) > kLabelValueMax) return "is longer than 256 characters";
  for (std::size_t at = 0; at < value.size();) {
    const base::Utf8Step step = base::decode_utf8_at(value, at);
    // Bytes that do not decode are stepped over and are no reason to refuse the value.
    if (step.valid && base::is_control_code_point(step.code_point)) {
      return "contains a control character";
    }
    at += step.length;
  }
  return std::nullopt;
}

std::string trim_end(std::string text) {
  const std::string_view trimmed = base::trim_white_space(text);
  // The helper trims both ends, so the leading white space is counted back in: "  ab \n" trims to
  // 2 characters at offset 2, which keeps 4 and leaves "  ab". This preserves the indentation of a
  // report's first line.
  const std::size_t keep = static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size();
  text.resize(trimmed.empty() ? 0 : keep);
  return text;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - since)
                      .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

// Returns a trimmed copy, so the result stays valid after the caller moves the text away.
std::optional<std::string> first_nonblank_line(std::string_view text) {
  for (const auto line : split_lines(text)) {
    const auto trimmed = base::trim_white_space(line);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

// Reads three dot-separated numbers after optional leading v's. The third part ends at its first
// non-digit, so v1.2.3-rc1 gives 1, 2, 3 and a pre-release compares equal to its release. Text
// with fewer than two dots, or with a word before the number as in "llmlint 1.2.3", gives nothing.
std::optional<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> parse_version_triple(
    std::string_view text) {
  text = base::trim_white_space(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  const auto first_dot = text.find('.');
  if (first_dot == std::string_view::npos) return std::nullopt;
  const auto second_dot = text.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos) return std::nullopt;
  const std::string_view major = text.substr(0, first_dot);
  const std::string_view minor = text.substr(first_dot + 1, second_dot - first_dot - 1);
  std::string_view patch = text.substr(second_dot + 1);
  const auto digits = std::find_if_not(patch.begin(), patch.end(), base::is_ascii_digit);
  patch = patch.substr(0, static_cast<std::size_t>(digits - patch.begin()));
  const auto a = parse_digits(major);
  const auto b = parse_digits(minor);
  const auto c = parse_digits(patch);
  if (!a || !b || !c) return std::nullopt;
  return std::tuple{*a, *b, *c};
}

std::string describe_llmlint_output(std::string_view stderr_bytes, std::string_view stdout_bytes) {
  const std::string err = base::utf8_lossy(stderr_bytes);
  const std::string out = base::utf8_lossy(stdout_bytes);
  std::string text;
  // Standard error comes first, so that when the joined text is too long it is the end of standard
  // output that is lost first.
  for (const std::string_view part : {base::trim_white_space(err), base::trim_white_space(out)}) {
    if (part.empty()) continue;
    if (!text.empty()) text += '\n';
    text += part;
  }
  if (text.empty()) return "(no output)";
  if (base::utf8_char_count(text) > kDetailMax) {
    text = std::string(base::utf8_first_chars(text, kDetailMax)) + " […]";
  }
  return text;
}

std::expected<void, ProviderError> probe_llmlint_version(const LlmlintProvider& configured) {
  // The probe runs on a temporary provider that takes over the program and the spawn hook alone.
  // The configured arguments and labels play no part, and the configured provider's records stay
  // untouched.
  LlmlintProvider provider;
  provider.bin = configured.bin;
  provider.spawn.hook = configured.spawn.hook;
  auto ran = run_llmlint_process(provider, {"--version"}, "probe");
  provider.spawn.spawned.clear();
  if (!ran) return std::unexpected(std::move(ran.error()));
  if (!ran->exited_zero()) {
    return std::unexpected(ProviderError::provider(
        "probe",
        fmt::format("llmlint `{}` (the provider's `bin`) could not answer `--version` ({}): {}",
                    provider.bin, describe_wait_status(ran->raw_status, ExitWording::brief),
                    describe_llmlint_output(ran->stderr_bytes, ran->stdout_bytes)),
        ProviderFailureKind::Spawn));
  }
  const std::string out = base::utf8_lossy(ran->stdout_bytes);
  const std::string_view trimmed = base::trim_white_space(out);
  std::string_view first;
  for (const auto line : split_lines(trimmed)) {
    if (!line.empty()) {
      first = line;
      break;
    }
  }
  // The first non-empty line alone is parsed, while the error message quotes the whole output. An
  // unreadable version is refused in the same way as one that is too old.
  const auto version = parse_version_triple(first);
  const auto minimum = parse_version_triple(kLlmlintMinVersion);
  // Tuples compare from the left as numbers, so 0.10.0 counts as newer than 0.9.9.
  if (version && minimum && *version >= *minimum) return {};
  return std::unexpected(ProviderError::provider(
      "probe",
      fmt::format("llmlint `{}` (the provider's `bin`) reports version `{}`, but vantorel needs "
                  "llmlint {} or newer (the first release whose `lint` takes `--label`). Upgrade "
                  "it: `uv tool install --upgrade 'llmlint-cli>={}'`",
                  provider.bin, trimmed, kLlmlintMinVersion, kLlmlintMinVersion),
      ProviderFailureKind::Spawn));
}

std::expected<LlmlintVerdict, ProviderError> run_llmlint_judge(LlmlintProvider& provider,
                                                               std::string_view role,
                                                               const std::string& worktree,
                                                               std::uint64_t turn) {
  LlmlintState& state = provider.state;
  // Cleared before anything can fail, so that a refused label or a failed start does not leave the
  // previous run's state to be taken for this one.
  state.last_run.reset();
  std::vector<std::pair<std::string, std::string>> labels;
  if (state.session) labels.emplace_back("session", *state.session);
  labels.emplace_back("judge", state.label.value_or("llmlint"));
  labels.emplace_back("turn", std::to_string(turn));
  // Checked before the process starts, so a bad value is reported with its key and costs no run.
  // Labels among the provider's own arguments do not pass through this check.
  for (const auto& [key, value] : labels) {
    if (const auto reason = label_refusal(value)) {
      return std::unexpected(ProviderError::provider(
          std::string(role),
          fmt::format("cannot label the llmlint run `{}={}`: the value {}, which llmlint's "
                      "`--label` refuses",
                      key, value, *reason),
          ProviderFailureKind::Other));
    }
  }

  std::vector<std::string> args{"lint",    "--cwd", worktree,     "--format", "human",
                                "--color", "never", "--progress", "never"};
  if (provider.config) args.insert(args.end(), {"-c", *provider.config});
  if (provider.diff_base) args.insert(args.end(), {"--diff", "--diff-base", *provider.diff_base});
  for (const auto& [key, value] : labels) args.insert(args.end(), {"--label", key + "=" + value});
  args.insert(args.end(), provider.args.begin(), provider.args.end());

  const auto started = std::chrono::steady_clock::now();
  const auto ran = BASE_TRY(run_llmlint_process(provider, std::move(args), role));

  JudgeTurnState last;
  // The stored labels start with the ones set here and are then overlaid with those in the
  // provider's extra arguments. With an extra "--label judge=strict" the stored judge label
  // becomes strict, and a later duplicate replaces an earlier one.
  last.labels = std::map<std::string, std::string>(labels.begin(), labels.end());
  const auto& extra = provider.args;
  for (std::size_t i = 0; i < extra.size(); ++i) {
    std::string_view pair;
    // The label may be given as two arguments or as one joined by an equals sign. In the first
    // form the index moves past the value, so it is not examined as an option; a final --label
    // without a value is ignored.
    if (extra[i] == "--label" && i + 1 < extra.size()) {
      pair = extra[++i];
    } else if (extra[i].starts_with("--label=")) {
      pair = std::string_view(extra[i]).substr(8);
    } else {
      continue;
    }
    // The first equals sign separates key and value, so k=a=b stores a=b under k.
    const auto equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    last.labels[std::string(pair.substr(0, equals))] = std::string(pair.substr(equals + 1));
  }
  last.history_id = llmlint_history_id(ran.stderr_bytes);
  // Stored before the verdict is read, so a run that ended with an error code or without a report
  // still leaves its labels, history id and time. A run that could not be started or completed
  // returned earlier and leaves none.
  state.last_run = std::move(last);
  TurnAttribution record;
  record.tool_ms = elapsed_ms(started);
  record.judge_side = true;
  state.run_records.push_back(std::move(record));

  return read_llmlint_verdict(role, ran.raw_status, ran.stdout_bytes, ran.stderr_bytes);
}

// Takes the text between the fixed opening and the next backtick, so a line ending in "history
// 42`" gives 42. A line with an empty or unclosed id is passed over and the search goes on. The
// result is a copy because the decoded text is local.
std::optional<std::string> llmlint_history_id(std::string_view stderr_bytes) {
  const std::string err = base::utf8_lossy(stderr_bytes);
  for (const auto line : split_lines(err)) {
    if (!line.starts_with(kHistoryLine)) continue;
    const std::string_view rest = line.substr(kHistoryLine.size());
    const auto tick = rest.find('`');
    if (tick == std::string_view::npos || tick == 0) continue;
    return std::string(rest.substr(0, tick));
  }
  return std::nullopt;
}

std::expected<LlmlintVerdict, ProviderError> read_llmlint_verdict(std::string_view role,
                                                                  int raw_status,
                                                                  std::string_view stdout_bytes,
                                                                  std::string_view stderr_bytes) {
  std::string report = trim_end(base::utf8_lossy(stdout_bytes));
  // A process that ended without an exit code, for instance by a signal, becomes -1 and so takes
  // the error path below.
  const int code = base::decode_wait_status(raw_status).code.value_or(-1);
  if (code != 0 && code != 1) {
    return std::unexpected(
        ProviderError::provider(std::string(role),
                                fmt::format("llmlint could not complete ({}): {}",
                                            describe_wait_status(raw_status, ExitWording::brief),
                                            describe_llmlint_output(stderr_bytes, stdout_bytes)),
                                ProviderFailureKind::Other));
  }
  // A verdict needs text to pass on, so a blank report is an error even when the exit code is 0.
  auto summary = first_nonblank_line(report);
  if (!summary) {
    return std::unexpected(ProviderError::unreadable_answer(
        std::string(role),
        code == 0 ? "llmlint exited 0 but wrote no report (expected its summary line on stdout)"
                  : "llmlint exited 1 (at least one rule fails) but wrote no report: there is "
                    "nothing to hand the worker"));
  }
  // A pass keeps the summary line alone, while a failure also carries the full report, which the
  // supervisor path forwards.
  if (code == 0) return LlmlintVerdict{LlmlintVerdict::Pass{std::move(*summary)}};
  return LlmlintVerdict{LlmlintVerdict::Fail{std::move(report), std::move(*summary)}};
}

// The argument completes the sentence "an llmlint judge ...", as in "scores no number".
ProviderError llmlint_refusal(std::string_view what) {
  return ProviderError::invalid(
      fmt::format("an llmlint judge {}; it takes part only in the per-turn supervisor decision and "
                  "boolean judgements, as one judge of a `SplitProvider` panel",
                  what));
}

// Just the kind of the query is read here; its other content does not reach the lint run. The
// number of assistant messages becomes the turn label. A failed lint is an ordinary false answer
// with the summary as its reason, and the full report is dropped.
std::expected<JudgePayload, ProviderError> llmlint_judge(
    LlmlintProvider& provider, const JudgeQuery& query,
    const std::vector<TranscriptMessage>& conversation, const EvidenceContext& evidence) {
  if (query.kind == JudgeKind::numeric) return std::unexpected(llmlint_refusal("scores no number"));
  if (!evidence.worktree) {
    return std::unexpected(ProviderError::invalid(
        "an llmlint judgement needs the worktree to lint (`EvidenceContext::worktree`), and none "
        "was supplied"));
  }
  auto verdict = BASE_TRY(
      run_llmlint_judge(provider, "judge", *evidence.worktree, assistant_count(conversation)));
  if (auto* pass = std::get_if<LlmlintVerdict::Pass>(&verdict.value)) {
    return JudgePayload{true, std::move(pass->summary), std::nullopt};
  }
  return JudgePayload{false, std::move(std::get<LlmlintVerdict::Fail>(verdict.value).summary),
                      std::nullopt};
}

std::expected<SupervisorReply, ProviderError> llmlint_supervise(LlmlintProvider& provider,
                                                                const SupervisorQuery& query) {
  auto verdict =
      BASE_TRY(run_llmlint_judge(provider, "supervise", query.worktree.value_or(""), query.turn));
  if (auto* pass = std::get_if<LlmlintVerdict::Pass>(&verdict.value)) {
    return SupervisorReply{SupervisorDecision{SupervisorDecision::Done{std::move(pass->summary)}},
                           std::nullopt};
  }
  auto& fail = std::get<LlmlintVerdict::Fail>(verdict.value);
  // A failed lint keeps the worker going with the whole report, and the summary travels beside it.
  return SupervisorReply{SupervisorDecision{SupervisorDecision::Continue{std::move(fail.report),
                                                                         std::move(fail.summary)}},
                         std::nullopt};
}

std::optional<JudgeTurnState> take_llmlint_turn_state(LlmlintProvider& provider) {
  // A second call before the next run gives nothing. A plain move would leave the optional engaged
  // with a moved-from value.
  return std::exchange(provider.state.last_run, std::nullopt);
}

// Label, session and an untaken last run survive the reset.
void reset_llmlint_provider(LlmlintProvider& provider) {
  provider.spawn.spawned.clear();
  provider.state.run_records.clear();
}

// The value is stored unchecked; one that cannot be used as a label shows up as an error at the
// next run.
void set_llmlint_label(LlmlintProvider& provider, std::string label) {
  provider.state.label = std::move(label);
}

// Passing no session removes that label from later runs, whereas a missing judge label falls back
// to "llmlint".
void set_llmlint_session(LlmlintProvider& provider, std::optional<std::string> session) {
  provider.state.session = std::move(session);
}

}  // namespace vantorel
