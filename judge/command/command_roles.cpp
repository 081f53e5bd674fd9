// The command provider's five role calls over one body: encode, run the child, check the exit,
// read the reply; then each role's own check of a well-formed reply.
#include "judge/command/command_roles.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "base/error/try.hpp"
#include "base/text/utf8.hpp"
#include "judge/spawn/provider_child_run.hpp"

namespace vantorel {
namespace {

// The common body of every role call, read as the role's `Payload`.
template <class Payload>
std::expected<Payload, ProviderError> run_command_role(CommandProvider& provider,
                                                       std::string_view role, bool judge_side,
                                                       const Request& request) {
  ProviderChildCall call{.role = role, .judge_side = judge_side};
  // `front()` and `begin() + 1` are undefined on an empty vector, so an empty `argv` leaves the
  // program and arguments at their defaults. Otherwise {"tool", "--json"} gives program "tool" and
  // arguments {"--json"}.
  if (!provider.argv.empty()) {
    call.command.program = provider.argv.front();
    call.command.args.assign(provider.argv.begin() + 1, provider.argv.end());
  }
  // The line feed ends the request for a child that reads by lines. JSON writes a line feed inside
  // a string as an escape, so text in a message does not break the line.
  call.request = write_provider_request(request) + '\n';
  // A copy of its own, because `call` is moved away below while the `start_failed` lambda holds
  // this name by reference. Capturing `call.command.program` instead would leave the lambda
  // reading a moved-from string.
  const std::string program = call.command.program;
  call.words = ChildRunWords{
      .start_failed =
          [&](const base::FsError& error) {
            return role_failure(
                role,
                fmt::format("could not run provider `{}`: {}. Is it installed and on PATH?",
                            program, error.text),
                ProviderFailureKind::Spawn);
          },
      .no_input = "could not open provider stdin",
      .request_failed = "could not write request: ",
      .unfinished = "provider did not complete: ",
      .over_limit = output_limit_text("provider", "reply"),
  };
  // A child that could not be started, fed or finished leaves the function here, with the error
  // worded by `call.words`.
  const ProviderChildEnd ended = BASE_TRY(run_provider_child(provider.spawn, std::move(call)));
  // The exit status is checked before the output is read: a child that prints a well-formed reply
  // and then exits with 1 still fails the call, and its standard output is not looked at.
  if (!ended.exited_zero()) {
    // Standard error may hold any bytes, so it is made valid UTF-8 before it goes into the
    // message.
    const std::string stderr_text = base::utf8_lossy(ended.stderr_bytes);
    return std::unexpected(role_failure(
        role,
        fmt::format("provider exited with {}: {}", describe_wait_status(ended.raw_status),
                    base::trim_white_space(stderr_text)),
        ProviderFailureKind::Protocol));
  }
  return read_provider_reply<Payload>(role, ended.stdout_bytes);
}

ProviderError judge_protocol(std::string message) {
  return ProviderError::unreadable_answer("judge", std::move(message));
}

// True when both sides agree on being boolean. For a numeric query, 0.5 gives false == false and
// fits, while `true` gives true == false and does not.
bool value_fits(const JudgeValue& value, JudgeKind kind) {
  return std::holds_alternative<bool>(value) == (kind == JudgeKind::boolean);
}

}  // namespace

std::expected<RespondPayload, ProviderError> run_command_respond(CommandProvider& provider,
                                                                 const RespondRequest& request) {
  return run_command_role<RespondPayload>(provider, "respond", false, request);
}

std::expected<UserPayload, ProviderError> run_command_user(CommandProvider& provider,
                                                           const UserRequest& request) {
  // The simulated user runs on the judge side, like the supervisor, judge and assess calls; only
  // `respond` passes false.
  return run_command_role<UserPayload>(provider, "user", true, request);
}

std::expected<SupervisorReply, ProviderError> run_command_supervisor(
    CommandProvider& provider, const SupervisorRequest& request) {
  auto reply = BASE_TRY(run_command_role<SupervisorPayload>(provider, "supervisor", true, request));
  SupervisorPayload& payload = reply;
  if (payload.completion) {
    // Here the mere presence of a message is refused, even a blank one, whereas the branch for an
    // unfinished task treats a blank message as absent. So
    // {"completion":true,"reason":"ok","message":""} is an error.
    if (base::is_blank(payload.reason) || payload.message) {
      return std::unexpected(
          ProviderError::unreadable_answer("supervisor", std::string(kCompletedNeedsReason)));
    }
    return SupervisorReply{{SupervisorDecision::Done{std::move(payload.reason)}}, payload.usage};
  }
  if (payload.message && !base::is_blank(*payload.message)) {
    return SupervisorReply{
        {SupervisorDecision::Continue{std::move(*payload.message), std::move(payload.reason)}},
        payload.usage};
  }
  // Not an error at this level: the reason and usage are kept, and `supervise` decides whether to
  // ask again.
  return SupervisorReply{{SupervisorDecision::NoInstruction{std::move(payload.reason)}},
                         payload.usage};
}

std::expected<JudgePayload, ProviderError> run_command_judge(CommandProvider& provider,
                                                             const JudgeRequest& request) {
  return run_command_role<JudgePayload>(provider, "judge", true, request);
}

std::expected<AssessmentPayload, ProviderError> run_command_assess(CommandProvider& provider,
                                                                   const AssessRequest& request) {
  auto reply = run_command_role<AssessmentPayload>(provider, "assess", true, request);
  // A failed call skips the check and goes out unchanged through the return below.
  if (reply && base::is_blank(reply->text)) {
    return std::unexpected(
        ProviderError::unreadable_answer("assess", std::string(kEmptyAssessment)));
  }
  return reply;
}

std::expected<JudgePayload, ProviderError> judge_by_command_with_evidence(
    CommandProvider& provider, const JudgeQuery& query, std::span<const TranscriptMessage> messages,
    const EvidenceContext& evidence) {
  // Left empty when the context holds nothing, so that the request has no `evidence` key at all
  // rather than an empty object.
  std::optional<RequestEvidence> sent;
  if (evidence.worktree || !evidence.history_files.empty() || !evidence.artifacts.empty()) {
    sent = RequestEvidence{evidence.worktree, evidence.history_files, absolutize_paths(evidence)};
  }
  // Built before the child runs, so a numeric query without a scale returns from here and starts
  // no process.
  auto request = BASE_TRY(make_judge_query(query, messages, std::move(sent)));
  auto reply = run_command_judge(provider, request);
  if (reply && !value_fits(reply->value, query.kind)) {
    return std::unexpected(judge_protocol("verdict value has the wrong type"));
  }
  return reply;
}

std::expected<JudgePayload, ProviderError> judge_by_command(
    CommandProvider& provider, const JudgeQuery& query,
    std::span<const TranscriptMessage> messages) {
  auto request = BASE_TRY(make_judge_query(query, messages, std::nullopt));
  auto reply = run_command_judge(provider, request);
  if (reply && !value_fits(reply->value, query.kind)) {
    // The value is known not to fit, so the query's kind alone tells what arrived: a numeric query
    // got a boolean, a boolean query got a number.
    return std::unexpected(judge_protocol(query.kind == JudgeKind::numeric
                                              ? "expected a numeric verdict value, got a boolean"
                                              : "expected a boolean verdict value, got a number"));
  }
  return reply;
}

// With worktree "/w", {"out/a.txt", "/tmp/b"} becomes {"/w/out/a.txt", "/tmp/b"}; without a
// worktree both stay as they are. Whether a path exists is not checked. The result has one entry
// for each artifact, duplicates included.
std::vector<std::string> absolutize_paths(const EvidenceContext& evidence) {
  std::vector<std::string> out;
  out.reserve(evidence.artifacts.size());
  for (const std::string& path : evidence.artifacts) {
    if (evidence.worktree && !path.starts_with('/')) {
      out.push_back(base::path_text(std::filesystem::path(*evidence.worktree) / path));
    } else {
      out.push_back(path);
    }
  }
  return out;
}

}  // namespace vantorel
