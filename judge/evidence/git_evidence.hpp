#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "judge/error/provider_error.hpp"

namespace vantorel {

// The two closed evidence tools a model may request, and nothing else.
enum class EvidenceToolRequest { GitStatus, GitDiff };

// How much of one git run's standard output (and standard error) is kept; the rest is read and
// dropped, and the output says it was cut.
inline constexpr std::size_t kGitOutputCap = 1 << 20;

// Runs one fixed git operation in the worktree, hardened so that nothing the worktree's own
// configuration names can run: a cleared environment, no system or global configuration, no
// optional locks, and pagers, external diff, interactive diff filters, file-system monitors,
// hooks, submodule descent and every configured filter driver switched off. Its standard
// output, or a `Provider` error with context "evidence" and kind `protocol`.
std::expected<std::string, ProviderError> run_git_evidence(const std::string& worktree,
                                                           const std::vector<std::string>& args,
                                                           std::size_t output_cap = kGitOutputCap);

// Reads the last non-blank line of a model's answer as an evidence request and serves it:
// nothing when the line is no request (not one JSON object, or one without "tool"), the tool's
// output, or the refusal.
std::expected<std::optional<std::string>, ProviderError> run_evidence_request(
    std::string_view line, const std::optional<std::string>& worktree);

// What a model's turn is expected to end with, which names the follow-up texts.
enum class EvidenceAnswer { verdict, decision, assessment };

// One turn of a model: the answer text to a prompt, or the call's failure.
using EvidenceTurn = std::function<std::expected<std::string, ProviderError>(const std::string&)>;

// How many turns one question gets: the first and the follow-ups after an evidence result or a
// refusal.
inline constexpr int kEvidenceTurnLimit = 5;

// Asks `turn` with the prompt and serves the evidence requests its answers end with, feeding
// each result or refusal back after the previous prompt, until an answer is final. The final
// answer, the turn's own failure, or the failure of a fifth answer that is still a request (a
// refusal as it came, a served request as "evidence tool retry limit exhausted" under `source`).
std::expected<std::string, ProviderError> serve_evidence_turns(
    const std::string& prompt, EvidenceAnswer expected, const std::optional<std::string>& worktree,
    const EvidenceTurn& turn, std::string_view source = "evidence");

}  // namespace vantorel
