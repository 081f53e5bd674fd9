// The driver names of judge members' turns, and the refusal of a graph in which two would meet.
#include "app/graph/judge_sessions.hpp"

#include <fmt/format.h>

#include <map>
#include <optional>

#include "app/judge_member/judge_member_config.hpp"
#include "base/text/quote.hpp"
#include "driver/domain/names/session_name.hpp"
#include "judge/engine/history_scope.hpp"

namespace tessaloom {
namespace {

// How a graph's run names a member's session before its run id exists.
std::string run_session(std::string_view member) {
  // Each result opens with the same placeholder, so two of them differ only where the member names
  // do, and their slugs can be compared before the real run id is known.
  return fmt::format("<run id>-{}", member);
}

// The first user of a slug is kept in this form, so that a later collision can name both sides in
// its message.
struct NameUse {
  std::string member;
  JudgeDriverName name;
};

// Words one refusal for three cases: two members joined by VANTOREL_SESSION, two judges within one
// member, or two members whose own names meet. The case decides the remedy, since changing a label
// cannot part two members.
std::string shared_session_error(const NameUse& first, const NameUse& second,
                                 const std::optional<std::string>& env_session) {
  const std::string a = base::quote_debug_text(first.member);
  const std::string b = base::quote_debug_text(second.member);
  // When both names belong to one member the variable is not the cause, so even with it set that
  // case falls through to the label advice below.
  if (env_session && first.member != second.member) {
    return fmt::format(
        "members {} and {} would continue one driver session, {}: VANTOREL_SESSION ({}) names "
        "the session of every judge member of the run, so one member's turns would resume the "
        "other's conversation — set it only for a graph with one judge member, or leave it unset "
        "so that each member's session is its own (\"<run id>-<member>\")",
        a, b, base::quote_debug_text(first.name.name), base::quote_debug_text(*env_session));
  }
  const std::string whose =
      first.member == second.member
          ? fmt::format("member {}: {} and {}", a, first.name.owner, second.name.owner)
          : fmt::format("members {} and {}", a, b);
  const std::string remedy = first.member == second.member
                                 ? "give one of the judges another `label`"
                                 : "rename one of the members";
  return fmt::format(
      "{} would continue one driver session: {} and {} are one name to the harness driver, which "
      "keeps a session under its name in lower case with each run of other characters one `-`, "
      "so one's turns would resume the other's conversation — {}",
      whose, base::quote_debug_text(first.name.name), base::quote_debug_text(second.name.name),
      remedy);
}

}  // namespace

// `index` must point at a harness judge: std::get throws for another kind, or the index is out of
// bounds. For the entries command, harness, harness without labels, index 1 gives "bridlewick" and
// index 2 gives "bridlewick-2".
std::string harness_judge_label(std::span<const JudgeSide> judges, std::size_t index) {
  std::size_t nth = 0;
  // Labelled harness judges are counted too, so giving one entry a label does not renumber those
  // after it.
  for (std::size_t i = 0; i <= index && i < judges.size(); ++i) {
    if (std::holds_alternative<JudgeHarness>(judges[i])) ++nth;
  }
  const auto& own = std::get<JudgeHarness>(judges[index]).label;
  if (own) return *own;
  return nth == 1 ? std::string("bridlewick") : fmt::format("bridlewick-{}", nth);
}

std::vector<JudgeDriverName> judge_driver_names(const VantorelMember& member,
                                                std::string_view session) {
  std::vector<JudgeDriverName> names;
  names.push_back({vantorel::worker_history_name(session), true, "the worker"});
  // Judges of each kind count here, so a single harness judge beside a command judge also gets its
  // label in its names.
  const bool panel = member.judge.size() >= 2;
  for (std::size_t i = 0; i < member.judge.size(); ++i) {
    if (!std::holds_alternative<JudgeHarness>(member.judge[i])) continue;
    vantorel::HistoryScope scope{std::string(session), std::nullopt};
    if (panel) scope.judge = harness_judge_label(member.judge, i);
    const std::string owner = fmt::format("judge entry {}", i + 1);
    // All three names can become history files, but only the user role is marked as a session, and
    // so only it is compared for collisions.
    for (const auto role : {vantorel::HistoryRole::user, vantorel::HistoryRole::judge,
                            vantorel::HistoryRole::assess}) {
      names.push_back(
          {vantorel::role_history_name(scope, role), role == vantorel::HistoryRole::user, owner});
    }
  }
  return names;
}

AppResult<void> check_judge_sessions(const GraphConfig& graph, const EnvView& env) {
  std::optional<std::string> env_session;
  // A failed read leaves `env_session` empty, and the check goes on with the names built from the
  // members.
  if (auto overrides = read_judge_overrides(env)) env_session = overrides->session;
  std::map<std::string, NameUse> sessions;  // by the driver's slug of the name
  for (const auto& [member_name, member] : graph.members) {
    const auto* judged = std::get_if<VantorelMember>(&member);
    if (judged == nullptr) continue;
    // With the variable set, every judge member gets the same session, so the worker name of the
    // second one already collides with that of the first.
    const std::string session = env_session ? *env_session : run_session(member_name);
    for (JudgeDriverName& name : judge_driver_names(*judged, session)) {
      // The driver files a turn under its name's slug, which is what must fit. A slug beyond
      // ASCII holds a digest; one that fails leaves the member's sessions untold.
      auto slug = bridlewick::slugify(name.name);
      if (!slug) {
        return std::unexpected(
            config_error(fmt::format("member {}: the driver session {} of {} cannot be named: {}",
                                     base::quote_debug_text(member_name),
                                     base::quote_debug_text(name.name), name.owner, slug.error())));
      }
      const std::string& filed = *slug;
      // The tail is 35 bytes, so a slug of 220 bytes just fits and one of 221 is refused. Without
      // the variable the name holds a placeholder for the run id, whose length says nothing about
      // the final file name.
      if (env_session && filed.size() + kHistoryFileTail > kFileNameMax) {
        return std::unexpected(config_error(fmt::format(
            "VANTOREL_SESSION {}: the harness driver files member {}'s turns in its history as "
            "{}, which makes a file name of up to {} bytes, more than the {} a file name holds — "
            "shorten it",
            base::quote_debug_text(*env_session), base::quote_debug_text(member_name),
            base::quote_debug_text(filed + "-<stamp>-<pid>[-<n>].jsonl"),
            filed.size() + kHistoryFileTail, kFileNameMax)));
      }
      // This comes after the length test because names that are not continued still name files.
      if (!name.session) continue;
      NameUse use{member_name, std::move(name)};
      // `use` is copied in rather than moved, because the error below still needs it when the slug
      // is already taken.
      const auto [at, fresh] = sessions.emplace(filed, use);
      if (!fresh) {
        return std::unexpected(config_error(shared_session_error(at->second, use, env_session)));
      }
    }
  }
  return {};
}

}  // namespace tessaloom
