// The closed evidence tools: reading a model's request, the hardened git runs that serve it,
// and the follow-up texts of a turn that uses them.

#include "judge/evidence/git_evidence.hpp"

#include <array>
#include <set>

#include "base/error/try.hpp"
#include "base/json/json_reader.hpp"
#include "base/proc/child_process.hpp"
#include "base/record/record_messages.hpp"
#include "base/text/utf8.hpp"
#include "judge/verdict/answer_lines.hpp"

namespace vantorel {
namespace {

// Lets a model ask for git status or git diff by ending its answer with a one-member JSON object.
// The turn loop passes the last non-blank line of each answer to the request reader, which runs
// git in the worktree; the output or the refusal is appended to the prompt and the model is asked
// again. Each git run is preceded by a second one that looks up the configured filter drivers, so
// that they can be overridden. Failures raised here share this error's context and kind.
ProviderError evidence_error(std::string message) {
  return ProviderError::provider("evidence", std::move(message), ProviderFailureKind::Protocol);
}

base::ChildSpec git_spec(const std::string& worktree, const std::vector<std::string>& args) {
  base::ChildSpec spec;
  spec.program = "git";
  // Dropping the inherited environment also drops variables such as GIT_DIR, which could point git
  // at another repository. PATH is kept so that the program can be found.
  spec.inherit_env = false;
  spec.env_keep = {"PATH", "SystemRoot"};
  spec.env_add = {{"GIT_OPTIONAL_LOCKS", "0"},
                  {"GIT_CONFIG_NOSYSTEM", "1"},
                  {"GIT_CONFIG_GLOBAL", "/dev/null"},
                  {"GIT_PAGER", "cat"},
                  {"PAGER", "cat"}};
  // Settings given with -c take precedence over the repository's own configuration, which is still
  // read. They and -C are options of git itself, so they must stand before the subcommand that
  // args begins with.
  spec.args = {"-c", "core.pager=cat",           "-c", "interactive.diffFilter=",
               "-c", "diff.external=",           "-c", "core.fsmonitor=false",
               "-c", "core.hooksPath=/dev/null", "-C", worktree};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.stdin_mode = base::ChildStdio::null;
  return spec;
}

// The filter drivers the worktree's configuration names ("filter.<driver>.<key>"), each of which
// could run a program when git compares file contents.
std::set<std::string> configured_filter_drivers(const std::string& worktree) {
  auto run = base::run_captured(
      git_spec(worktree, {"config", "--name-only", "--get-regexp", "^filter\\."}), {}, {},
      kGitOutputCap);
  // A set, because one driver usually has several keys. The exit status is not consulted: git
  // config exits with 1 when no key matches, which leaves no names to read.
  std::set<std::string> drivers;
  if (!run) return drivers;
  std::string_view names = run->stdout_bytes;
  while (!names.empty()) {
    std::size_t end = names.find('\n');
    std::string_view name = names.substr(0, end);
    names.remove_prefix(end == std::string_view::npos ? names.size() : end + 1);
    constexpr std::string_view kPrefix = "filter.";
    // The last dot ends the driver name, since the name may contain dots itself: filter.a.b.clean
    // gives a.b. A name without a driver part, such as filter.clean, is skipped.
    std::size_t last_dot = name.rfind('.');
    if (!name.starts_with(kPrefix) || last_dot == std::string_view::npos ||
        last_dot <= kPrefix.size()) {
      continue;
    }
    drivers.emplace(name.substr(kPrefix.size(), last_dot - kPrefix.size()));
  }
  return drivers;
}

std::string cut_notice(std::size_t cap) {
  return "\n[output cut after " + std::to_string(cap) + " bytes]\n";
}

constexpr std::array<std::string_view, 2> kToolWords = {"git_status", "git_diff"};

}  // namespace

std::expected<std::string, ProviderError> run_git_evidence(const std::string& worktree,
                                                           const std::vector<std::string>& args,
                                                           std::size_t output_cap) {
  base::ChildSpec spec = git_spec(worktree, args);
  // Every filter driver the configuration names is emptied, which git reads as no filter; the
  // overrides travel in the environment so that no driver name can be misread as an option.
  const std::set<std::string> drivers = configured_filter_drivers(worktree);
  // Git reads the numbered pairs from 0 up to GIT_CONFIG_COUNT, so the numbering must have no
  // gaps. One driver takes pairs 0 to 2 and sets the count to 3; two drivers set it to 6.
  std::size_t count = 0;
  for (const std::string& driver : drivers) {
    for (std::string_view key : {"clean", "smudge", "process"}) {
      const std::string n = std::to_string(count++);
      spec.env_add.emplace_back("GIT_CONFIG_KEY_" + n, "filter." + driver + "." + std::string(key));
      spec.env_add.emplace_back("GIT_CONFIG_VALUE_" + n, "");
    }
  }
  if (count > 0) spec.env_add.emplace_back("GIT_CONFIG_COUNT", std::to_string(count));

  auto run = base::run_captured(std::move(spec), {}, {}, output_cap);
  if (!run)
    return std::unexpected(
        evidence_error("could not run fixed Git operation: " + run.error().text));
  if (!run->status.exited_with(0)) {
    std::string stderr_text = base::utf8_lossy(run->stderr_bytes);
    return std::unexpected(evidence_error("fixed Git operation failed: " +
                                          std::string(base::trim_white_space(stderr_text))));
  }
  std::string output = std::move(run->stdout_bytes);
  // The cap can fall inside a multi-byte character. Its partial bytes are dropped before the check
  // below, which would otherwise reject the whole output as invalid, and the notice is added after
  // both.
  if (run->stdout_cut) output.resize(base::utf8_floor_boundary(output, output.size()));
  if (std::size_t bad = base::find_invalid_utf8(output); bad != std::string::npos) {
    return std::unexpected(evidence_error(
        "Git output was not UTF-8: invalid utf-8 sequence from index " + std::to_string(bad)));
  }
  if (run->stdout_cut) output += cut_notice(output_cap);
  return output;
}

std::expected<std::optional<std::string>, ProviderError> run_evidence_request(
    std::string_view line, const std::optional<std::string>& worktree) {
  auto parsed = base::parse_json(base::trim_white_space(line));
  if (!parsed || !parsed->is_object()) return std::optional<std::string>{};
  // An object without this member is taken as the model's answer, whatever else it holds. Once the
  // member is present the line counts as a request, and an extra member, a non-string value or an
  // unknown word is refused.
  auto tool = parsed->find("tool");
  if (tool == parsed->end()) return std::optional<std::string>{};
  if (parsed->size() != 1) {
    return std::unexpected(evidence_error("closed evidence requests admit only the `tool` member"));
  }
  std::optional<EvidenceToolRequest> request;
  if (!tool->is_string()) {
    return std::unexpected(evidence_error("invalid closed evidence request: " +
                                          base::invalid_type_message(*tool, "variant identifier")));
  }
  const std::string& word = tool->get_ref<const std::string&>();
  if (word == kToolWords[0]) request = EvidenceToolRequest::GitStatus;
  if (word == kToolWords[1]) request = EvidenceToolRequest::GitDiff;
  if (!request) {
    return std::unexpected(evidence_error("invalid closed evidence request: " +
                                          base::unknown_variant_message(word, kToolWords)));
  }
  if (!worktree)
    return std::unexpected(evidence_error("evidence tool requested without a worktree"));
  if (*request == EvidenceToolRequest::GitStatus) {
    return std::optional<std::string>(BASE_TRY(
        run_git_evidence(*worktree, {"status", "--porcelain=v1", "--ignore-submodules=all"})));
  }
  // Changes in the working tree and in the index come from separate runs, each with its own output
  // cap, and a failure of either one fails the request. With no changes both headings remain, with
  // nothing under them.
  auto unstaged = BASE_TRY(run_git_evidence(
      *worktree, {"diff", "--no-ext-diff", "--no-textconv", "--ignore-submodules=all"}));
  auto staged = BASE_TRY(run_git_evidence(*worktree, {"diff", "--cached", "--no-ext-diff",
                                                      "--no-textconv", "--ignore-submodules=all"}));
  return std::optional<std::string>("unstaged:\n" + unstaged + "\nstaged:\n" + staged);
}

std::expected<std::string, ProviderError> serve_evidence_turns(
    const std::string& prompt, EvidenceAnswer expected, const std::optional<std::string>& worktree,
    const EvidenceTurn& turn, std::string_view source) {
  // Both tables are indexed by the value of EvidenceAnswer, so their order must follow the
  // enumerators.
  static constexpr std::array<std::string_view, 3> kExpected = {"a verdict", "a decision",
                                                                "the assessment"};
  static constexpr std::array<std::string_view, 3> kFinal = {"verdict", "decision", "assessment"};
  const auto which = static_cast<std::size_t>(expected);
  std::string asked = prompt;
  for (int attempt = 1;; ++attempt) {
    auto answer = BASE_TRY(turn(asked));
    auto request = run_evidence_request(last_non_blank_line(answer), worktree);
    // A served value without content means the line was no request, so the answer is final. This
    // test comes before the limit, so a final fifth answer is still accepted.
    if (request && !*request) return answer;
    if (attempt >= kEvidenceTurnLimit) {
      BASE_TRY_VOID(request);
      return std::unexpected(ProviderError::provider(std::string(source),
                                                     "evidence tool retry limit exhausted",
                                                     ProviderFailureKind::Protocol));
    }
    if (request) {
      // The prompt grows with each round and keeps earlier results, but the model's own answers
      // are not added to it.
      asked += "\n\nEvidence tool result:\n";
      asked += **request;
      asked += "\nNow return ";
      asked += kExpected[which];
      asked += " or one exact allowed request.";
    } else {
      asked += "\n\nEvidence tool request refused: ";
      asked += fmt_provider_error(request.error());
      asked += "\nUse only an exact allowed request, or return the final ";
      asked += kFinal[which];
      asked += ".";
    }
  }
}

}  // namespace vantorel
