// The checks of a typed graph that its types alone cannot express: names, references between
// members, schedules and versions.
#include "app/graph/graph_validation.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "app/graph/judge_sessions.hpp"
#include "app/persona/shipped_personas.hpp"
#include "app/runstore/run_id.hpp"
#include "base/record/record_messages.hpp"
#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"
#include "driver/domain/config/config_enums.hpp"
#include "driver/domain/names/session_name.hpp"

namespace tessaloom {
namespace {

// Checks a typed graph for rules that span fields or depend on the schema version, and reports the
// first breach as a config error. validate_graph is the entry point: it settles the version range
// and the graph's name, then env, personas and events, and then hands each member to check_member,
// which tests the name and branches on the member's kind. The version is passed down so that a
// feature newer than the declared schema is refused, not ignored. The order matters, since later
// checks rely on what earlier ones have ruled out. The graph itself is not changed, and the checks
// share only constants.
constexpr std::uint32_t kFirstVersion = 1;
// Raising this admits a new schema version. The gates compare against their own literal numbers,
// so they do not move with it.
constexpr std::uint32_t kLastVersion = 10;
// The largest 32-bit value, 4294967295, held in 64 bits so that a longer count of seconds can be
// compared without being cut down first.
constexpr std::uint64_t kScheduleCeiling = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kPreTurnCeiling = 4;
constexpr std::uint64_t kTimeoutCeiling = 300;
// Used here only for the wording of the timeout refusal; the check does not fill in an absent
// timeout.
constexpr std::uint64_t kTimeoutDefault = 30;

// The longest file a member's name makes: its signal file "<member>.trigger" (beside ".reset"
// and ".stop"), and the judge configuration "judge-<label>.toml" of a harness judge.
constexpr std::string_view kSignalSuffix = ".trigger";
// With the suffix below this adds 6 + 5 = 11 bytes to a judge's label when its file name is
// measured.
constexpr std::string_view kJudgeFilePrefix = "judge-";
constexpr std::string_view kJudgeFileSuffix = ".toml";
// What a run's id adds to its graph's name: "-", the start in milliseconds (13 digits until the
// year 2286) and "-" with the process id (at most 7 digits).
constexpr std::size_t kRunIdTail = 1 + 13 + 1 + 7;

// The longest id a run of a graph of this name can have.
std::size_t longest_run_id(std::string_view graph_name) {
  // The slug is measured, not the name as written, because the slug is what the id holds. A slug
  // of 10 bytes gives 10 + 22 = 32.
  return run_id_slug(graph_name).size() + kRunIdTail;
}

// Keys that a single judge's `settings` may not carry, since they are composed into that judge's
// entry from its own graph fields.
constexpr std::array<std::string_view, 10> kJudgeKeys = {
    "kind",  "bin",   "judge_config",      "config",    "command",
    "label", "model", "bridlewick_config", "diff_base", "args"};
// Keys refused in a member's `judge_settings`, and also in the `settings` of a harness judge that
// stands alone. `skill`, `judges`, `stream` and `control` are reserved only here; `judge_config`,
// `bin` and `kind` are in both lists.
constexpr std::array<std::string_view, 7> kJudgeSettingsKeys = {
    "kind", "skill", "judges", "bin", "judge_config", "stream", "control"};

// Walks the text by code point, not by byte, so control characters with a multi-byte encoding are
// found too. Invalid bytes are stepped over and do not count as control characters.
bool has_control_character(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto step = base::decode_utf8_at(text, pos);
    if (step.valid && base::is_control_code_point(step.code_point)) return true;
    // Steps at least one byte. A decoded length of 0 would otherwise hold the loop at the same
    // position for ever.
    pos += step.length == 0 ? 1 : step.length;
  }
  return false;
}

// The shared ending of the version refusals. "this graph uses `events`" with 5 becomes "this graph
// uses `events`, which requires graph schema version 5".
std::string version_gate(std::string_view subject, std::uint32_t version) {
  return fmt::format("{}, which requires graph schema version {}", subject, version);
}

std::string shipped_names_text() {
  std::string out;
  const auto names = shipped_persona_names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The last name is joined with ", and ", the ones before it with a comma: three names read "a,
    // b, and c", and a single name stands bare.
    if (i > 0) out += i + 1 == names.size() ? ", and " : ", ";
    out += names[i];
  }
  return out;
}

// Looks at names before values for each entry. Environment entries are NUL-terminated "name=value"
// strings, so a "=" in a name would move the split and a NUL would cut the entry short.
AppResult<void> check_env(const GraphConfig& graph) {
  for (const auto& [name, value] : graph.env) {
    if (name.empty() || name.find('=') != std::string::npos ||
        name.find('\0') != std::string::npos) {
      return std::unexpected(config_error(fmt::format(
          "env key {}: an environment variable name cannot be empty or contain '=' or a NUL, and "
          "this one is exported to every member",
          base::quote_debug_text(name))));
    }
    // A "=" is allowed in a value, because only the first one separates name from value. A NUL is
    // still refused.
    if (value.find('\0') != std::string::npos) {
      return std::unexpected(config_error(fmt::format(
          "env value for {}: an environment value cannot contain a NUL, and this one is exported "
          "to every member",
          base::quote_debug_text(name))));
    }
  }
  return {};
}

// True if settings appear at either level, on the member or on one of its judges. One answer
// serves the single version 10 gate in check_vantorel.
bool any_judge_settings(const VantorelMember& member) {
  if (!member.judge_settings.empty()) return true;
  for (const auto& judge : member.judge) {
    // The judge is a variant and each alternative has its own `settings`, so the visitor reads the
    // field whichever kind it holds.
    if (!std::visit([](const auto& side) { return side.settings.empty(); }, judge)) return true;
  }
  return false;
}

// Runs the mode, turn and judge checks for any version, then the gates for newer fields. `deps`
// and `background` are not looked at here, because check_member has already gated them.
AppResult<void> check_vantorel(const std::string& name, const VantorelMember& member,
                               std::uint32_t version) {
  const std::string q = base::quote_debug_text(name);
  // A blank mode gets its own message before the parse below, which would otherwise quote an empty
  // word as an unknown posture.
  if (base::is_blank(member.mode)) {
    return std::unexpected(config_error(fmt::format(
        "member {}: `mode` is the approval posture every member runs under, and an empty one "
        "names none",
        q)));
  }
  // The worker's driver refuses any other word, but only once a turn starts; refused here, the
  // mistake costs no run.
  if (!bridlewick::parse_permission_mode(member.mode)) {
    return std::unexpected(config_error(
        fmt::format("member {}: `mode` {} is not an approval posture; use one of {}", q,
                    base::quote_debug_text(member.mode), bridlewick::permission_mode_names())));
  }
  // Only an explicit 0 is refused. An absent `max_turns` passes.
  if (member.max_turns && *member.max_turns == 0) {
    return std::unexpected(config_error(
        fmt::format("member {}: `max_turns` of 0 lets the member take no turn at all", q)));
  }
  // Runs before the settings gate, so an empty judge list or a reserved key in a judge's
  // `settings` is reported ahead of the version.
  if (auto judges = check_judge_entries(name, member.judge); !judges) return judges;
  if (any_judge_settings(member) && version < 10) {
    return std::unexpected(config_error(fmt::format(
        "member {} uses vantorel `judge_settings` or a judge's `settings`, which requires graph "
        "schema version {}",
        q, 10)));
  }
  // The version gate has already passed, so `judge_settings` is either empty or allowed at all;
  // what remains is whether one of its keys is reserved.
  if (auto key = find_reserved_key(member.judge_settings, kJudgeSettingsKeys)) {
    return std::unexpected(config_error(fmt::format(
        "member {}: `judge_settings` names `{}`, which is tessaloom's to compose into the "
        "provider block — the member's own `agent:` and `judge:` in the graph decide it",
        q, *key)));
  }
  // The judging layer would refuse it as a key its lone judge's provider kind does not take,
  // which names nothing the user wrote.
  if (member.judge.size() < 2 && member.judge_settings.contains("allow_writable_judges")) {
    return std::unexpected(config_error(fmt::format(
        "member {}: `judge_settings` sets `allow_writable_judges`, which lets several judges share "
        "a writable work tree, but this member has {} judge{}: drop the key",
        q, member.judge.size(), member.judge.size() == 1 ? "" : "s")));
  }
  // `dir` and `schedule` on this kind of member came with version 9. In an older graph their mere
  // presence is an error, whatever they hold.
  if (version < 9) {
    if (member.dir) {
      return std::unexpected(
          config_error(version_gate(fmt::format("member {} uses vantorel `dir`", q), 9)));
    }
    if (member.schedule) {
      return std::unexpected(
          config_error(version_gate(fmt::format("member {} uses vantorel `schedule`", q), 9)));
    }
    // Both fields are known to be absent here, so there is nothing left to check.
    return {};
  }
  if (auto dir = check_member_dir(name, member.dir); !dir) return dir;
  if (member.schedule) return check_schedule(name, *member.schedule, version);
  return {};
}

// Gates `task` and `dir` below version 3 and checks their content from version 3 on. `pre_turn`
// and `schedule` follow for either case, with the version passed on to their own gates.
AppResult<void> check_bridlewick(const std::string& name, const BridlewickMember& member,
                                 std::uint32_t version) {
  const std::string q = base::quote_debug_text(name);
  if (version < 3) {
    if (member.task) {
      return std::unexpected(
          config_error(version_gate(fmt::format("member {} uses bridlewick `task`", q), 3)));
    }
    if (member.dir) {
      return std::unexpected(
          config_error(version_gate(fmt::format("member {} uses bridlewick `dir`", q), 3)));
    }
  } else {
    if (auto dir = check_member_dir(name, member.dir); !dir) return dir;
    // An absent task is fine and means the graph's task, while one that is present but blank is
    // refused.
    if (member.task && base::is_blank(*member.task)) {
      return std::unexpected(config_error(fmt::format(
          "member {}: `task` is the job this member runs, and an empty one is no job — omit it "
          "to run the task the graph was given",
          q)));
    }
  }
  if (auto pre_turn = check_pre_turn(name, member.pre_turn, version); !pre_turn) return pre_turn;
  if (member.schedule) return check_schedule(name, *member.schedule, version);
  return {};
}

// Every driver turn of a judge member is filed in the driver's history as
// "<run id>-<member><suffix>-<stamp>-<pid>[-<n>].jsonl" (judge_sessions.hpp): a name that makes the
// longest of them too long would lose the worker's history, which the judges read as evidence.
AppResult<void> check_history_names(const std::string& name, const VantorelMember& member,
                                    const GraphConfig& graph) {
  // Only the length of the run id counts, so it is filled with the letter r. A graph slug of 10
  // bytes and a member named "worker" give 32 + 1 + 6 = 39 bytes.
  const std::string session = std::string(longest_run_id(graph.name), 'r') + "-" + name;
  std::string longest;
  std::size_t filed = 0;  // the driver files a turn under its name's slug
  for (const JudgeDriverName& used : judge_driver_names(member, session)) {
    const std::size_t slug = bridlewick::slug_size(used.name);
    // Compares slug sizes but keeps the name itself, because the error text needs the suffix. On a
    // tie the first name stays.
    if (slug > filed) {
      filed = slug;
      longest = used.name;
    }
  }
  // Adds the room for the stamp, process id, counter and extension that follow the name in the
  // history file.
  const std::size_t bytes = filed + kHistoryFileTail;
  if (bytes <= kFileNameMax) return {};
  // A suffix longer than "-assess" is taken to contain a judge's label, and only then does the
  // message suggest shortening the label.
  const bool labelled = longest.size() > session.size() + std::string_view("-assess").size();
  return std::unexpected(config_error(fmt::format(
      "member {}: the harness driver files a judge member's turns in its history as "
      "\"<run id>-<member>{}-<stamp>-<pid>[-<n>].jsonl\", and with this graph's name that makes a "
      "file "
      "name of up to {} bytes, more than the {} a file name holds — shorten the member's name{} "
      "or the graph's",
      base::quote_debug_text(name), longest.substr(session.size()), bytes, kFileNameMax,
      labelled ? ", the judge's label" : "")));
}

// The checks common to both kinds come first, then the branch by kind. For a vantorel member the
// history file names are measured last, after its judges have passed their own checks.
AppResult<void> check_member(const std::string& name, const Member& member,
                             const GraphConfig& graph) {
  const std::uint32_t version = graph.version;
  const std::string q = base::quote_debug_text(name);
  const auto* vantorel = std::get_if<VantorelMember>(&member);
  // Comparing with 1 is enough for "below 2", because validate_graph has already refused version
  // 0.
  if (version == 1 && vantorel != nullptr && !vantorel->deps.empty()) {
    return std::unexpected(config_error(
        fmt::format("member {} uses vantorel `deps`, which requires graph schema version 2", q)));
  }
  // Must come before the length check: once the name is known to be ASCII, its size in bytes is
  // also its number of characters, as the next message says.
  if (!is_valid_member_name(name)) {
    return std::unexpected(config_error(fmt::format(
        "member name {}: use letters, digits, hyphens, and underscores — a name is a directory "
        "this run creates and a signal file an operator writes",
        q)));
  }
  // ".trigger" is the longest of the signal suffixes, so a name that fits with it fits with the
  // others. "hub" needs 3 + 8 = 11 bytes.
  if (name.size() + kSignalSuffix.size() > kFileNameMax) {
    return std::unexpected(config_error(fmt::format(
        "member name {}: {} characters are more than a run can use — a name is a directory this "
        "run creates and a signal file an operator writes, \"<member>{}\" among them, and a file "
        "name holds at most {} bytes, so a name holds at most {}",
        q, name.size(), kSignalSuffix, kFileNameMax, kFileNameMax - kSignalSuffix.size())));
  }
  // Both kinds have `background`, so it is gated once here and not in each kind's own check.
  if (version < 8 && member_background(member)) {
    return std::unexpected(
        config_error(version_gate(fmt::format("member {} uses `background`", q), 8)));
  }
  if (vantorel != nullptr) {
    if (auto judged = check_vantorel(name, *vantorel, version); !judged) return judged;
    return check_history_names(name, *vantorel, graph);
  }
  // The variant has just these two kinds and vantorel was handled above, so std::get cannot throw
  // here.
  return check_bridlewick(name, std::get<BridlewickMember>(member), version);
}

}  // namespace

// Tests the alphabet only; length limits belong to the callers, which know what file name is
// built. Judge labels are held to the same rule.
bool is_valid_member_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    // Explicit ASCII ranges keep the answer independent of the locale. Leaving out "." and "/"
    // means that a valid name can be neither ".." nor a path with several parts.
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Stops at the first objection, so a graph with several faults reports them one run at a time.
AppResult<void> validate_graph(const GraphConfig& graph) {
  // Has to be first: the gates further down compare against single versions and assume a number
  // from 1 to 10.
  if (graph.version < kFirstVersion || graph.version > kLastVersion) {
    return std::unexpected(config_error(
        fmt::format("version {} is not a graph schema this build reads; it reads versions {} "
                    "through {}",
                    graph.version, kFirstVersion, kLastVersion)));
  }
  if (base::is_blank(graph.name)) return std::unexpected(config_error("a graph needs a name"));
  // Measured on the longest possible id, so the verdict does not depend on when the run starts or
  // on its process id.
  if (const std::size_t id = longest_run_id(graph.name); id > kFileNameMax) {
    return std::unexpected(config_error(fmt::format(
        "graph name {}: a graph's name starts the id of each of its runs, which names the run's "
        "directory, and this one makes an id of up to {} bytes, more than the {} a file name "
        "holds",
        base::quote_debug_text(graph.name), id, kFileNameMax)));
  }
  if (graph.members.empty()) {
    return std::unexpected(
        config_error(fmt::format("graph {} has no members, so there is nothing for it to run",
                                 base::quote_debug_text(graph.name))));
  }
  if (auto env = check_env(graph); !env) return env;
  if (graph.personas) {
    // The version gate precedes the content check, so an old graph with an empty `personas` is
    // told about the version.
    if (graph.version < 6)
      return std::unexpected(config_error(version_gate("this graph uses `personas`", 6)));
    if (graph.personas->empty()) {
      return std::unexpected(config_error(fmt::format(
          "`personas` names no directory — omit it to resolve a member's `persona` name against "
          "the personas shipped with tessaloom ({})",
          shipped_names_text())));
    }
  }
  if (graph.events) {
    if (graph.version < 5)
      return std::unexpected(config_error(version_gate("this graph uses `events`", 5)));
    if (graph.events->filter) {
      // check_event_filter hands back bare objection text, and the location is put in front of it
      // here. A section without a filter passes.
      if (auto objection = check_event_filter(*graph.events->filter)) {
        return std::unexpected(config_error(fmt::format("`events.filter`: {}", *objection)));
      }
    }
  }
  for (const auto& [name, member] : graph.members) {
    if (auto checked = check_member(name, member, graph); !checked) return checked;
  }
  return {};
}

AppResult<void> check_member_dir(std::string_view member,
                                 const std::optional<std::filesystem::path>& dir) {
  // An absent `dir` means the graph's own directory, so only one that is given but empty is
  // refused.
  if (dir && dir->empty()) {
    return std::unexpected(config_error(fmt::format(
        "member {}: `dir` names no directory — omit it to work in the graph's own directory",
        base::quote_debug_text(member))));
  }
  return {};
}

// Checks zero first, then the gate for `start_after`, then the ceilings. Older versions accept a
// schedule as long as it has no `start_after`.
AppResult<void> check_schedule(std::string_view member, const Schedule& schedule,
                               std::uint32_t version) {
  const std::string q = base::quote_debug_text(member);
  if (schedule.every == 0) {
    return std::unexpected(config_error(
        fmt::format("member {}: a schedule of every 0 seconds never stops firing", q)));
  }
  if (schedule.start_after && version < 4) {
    return std::unexpected(
        config_error(version_gate(fmt::format("member {} uses `schedule.start_after`", q), 4)));
  }
  // Builds the refusal for either key, so both ceilings are reported in the same words.
  const auto too_long = [&](std::string_view key, std::uint64_t seconds) {
    return config_error(fmt::format(
        "member {}: `{}` of {} seconds is longer than any run this will ever pace — the ceiling "
        "is {}",
        q, key, seconds, kScheduleCeiling));
  };
  if (schedule.every > kScheduleCeiling) return std::unexpected(too_long("every", schedule.every));
  // Works out the wait before the first firing. With every = 60 and no `start_after` it is 60 from
  // version 4 on and 0 before that. Since `every` has passed the ceiling by now, the next line can
  // fail only for an explicit `start_after`.
  const std::uint64_t first_delay =
      schedule.start_after ? *schedule.start_after : (version >= 4 ? schedule.every : 0);
  if (first_delay > kScheduleCeiling) return std::unexpected(too_long("start_after", first_delay));
  return {};
}

AppResult<void> check_pre_turn(std::string_view member, const std::vector<PreTurn>& pre_turn,
                               std::uint32_t version) {
  // An empty list counts as not using the feature, so it passes in any version and the gate below
  // does not apply.
  if (pre_turn.empty()) return {};
  const std::string q = base::quote_debug_text(member);
  if (version < 7) {
    return std::unexpected(
        config_error(version_gate(fmt::format("member {} uses bridlewick `pre_turn`", q), 7)));
  }
  // The limit is on the number of commands: 4 pass and 5 are refused.
  if (pre_turn.size() > kPreTurnCeiling) {
    return std::unexpected(config_error(fmt::format(
        "member {}: `pre_turn` declares {} commands, and every turn waits on all of them and "
        "carries all of their output — the ceiling is {}",
        q, pre_turn.size(), kPreTurnCeiling)));
  }
  for (std::size_t i = 0; i < pre_turn.size(); ++i) {
    const PreTurn& command = pre_turn[i];
    // The index counts from 0, as in a sequence path, while the judge entries in
    // check_judge_entries are numbered from 1.
    const std::string context = fmt::format("member {}: `pre_turn[{}]`", q, i);
    // The emptiness test must stand first, since front() on an empty vector is undefined. The
    // label message further down also calls front() and relies on this refusal.
    if (command.command.empty() || base::is_blank(command.command.front())) {
      return std::unexpected(config_error(fmt::format(
          "{}: `command` is the program this view runs, and an empty one names none — it is an "
          "argv this run spawns directly, so the program is its first element",
          context)));
    }
    // The operating system takes arguments as NUL-terminated strings, so an embedded NUL would cut
    // the argument short.
    for (const auto& arg : command.command) {
      if (arg.find('\0') != std::string::npos) {
        return std::unexpected(config_error(fmt::format(
            "{}: {} carries a NUL, which no argument can — this is an argv handed straight to a "
            "process",
            context, base::quote_debug_text(arg))));
      }
    }
    // Only a label that is given is tested. Tabs and line breaks are control characters, so they
    // are refused as well.
    if (command.label &&
        (base::is_blank(*command.label) || has_control_character(*command.label))) {
      return std::unexpected(config_error(fmt::format(
          "{}: `label` {} is what this view is called in the turn's context, so it cannot be "
          "blank or carry a control character — omit it to be called {}",
          context, base::quote_debug_text(*command.label),
          base::quote_debug_text(command.command.front()))));
    }
    // Both ends are allowed: 1 and 300 pass, 0 and 301 do not. An absent timeout skips the check.
    if (command.timeout && (*command.timeout < 1 || *command.timeout > kTimeoutCeiling)) {
      return std::unexpected(config_error(fmt::format(
          "{}: `timeout` of {} seconds is not a bound this view can run under — it is between 1 "
          "and {}, and omitting it is {}",
          context, *command.timeout, kTimeoutCeiling, kTimeoutDefault)));
    }
  }
  return {};
}

// Goes through the judges in order and, for each one, tests its settings, then its command, then
// its label. The first objection is returned with the judge's position in front.
AppResult<void> check_judge_entries(std::string_view member, const std::vector<JudgeSide>& judges) {
  const std::string q = base::quote_debug_text(member);
  if (judges.empty()) {
    return std::unexpected(config_error(fmt::format(
        "member {}: `judge` names no side — a two-party member needs at least one judge", q)));
  }
  // A single harness judge is held to the member-level key list as well. With two judges, a
  // `settings` key such as `skill` passes on each; on a lone harness judge it is refused.
  const bool lone_harness = judges.size() == 1 && std::holds_alternative<JudgeHarness>(judges[0]);
  for (std::size_t i = 0; i < judges.size(); ++i) {
    const JudgeSide& judge = judges[i];
    const std::string prefix = fmt::format("member {}: judge entry {}: ", q, i + 1);
    // The lambda names its return type as a reference; without that, the visit would return a copy
    // and `settings` would be bound to a temporary.
    const SettingsMap& settings =
        std::visit([](const auto& side) -> const SettingsMap& { return side.settings; }, judge);
    auto key = find_reserved_key(settings, kJudgeKeys);
    // The first list has priority, so a key found in it is the one reported and the second lookup
    // is skipped.
    if (!key && lone_harness) key = find_reserved_key(settings, kJudgeSettingsKeys);
    if (key) {
      return std::unexpected(config_error(fmt::format(
          "{}`settings` names `{}`, which is tessaloom's to compose into this judge's entry — "
          "spell it as the judge's own field in the graph, or leave it to the member's launch",
          prefix, *key)));
    }
    // Only a command judge has an argv to check; for the other kinds get_if gives null and the
    // step is passed over.
    if (const auto* command = std::get_if<JudgeCommand>(&judge)) {
      if (auto objection = check_argv_no_nul(command->command)) {
        return std::unexpected(config_error(prefix + *objection));
      }
    }
    const auto& label = std::visit(
        [](const auto& side) -> const std::optional<std::string>& { return side.label; }, judge);
    if (label && !is_valid_member_name(*label)) {
      return std::unexpected(config_error(fmt::format(
          "{}label {} — use letters, digits, hyphens, and underscores; a label names this judge "
          "on every surface and, for a harness judge, the config file this run writes for it",
          prefix, base::quote_debug_text(*label))));
    }
    // Applies to a label on any kind of judge, although only a harness judge gets the file. A
    // label of 20 characters makes 6 + 20 + 5 = 31 bytes.
    if (label && kJudgeFilePrefix.size() + label->size() + kJudgeFileSuffix.size() > kFileNameMax) {
      return std::unexpected(config_error(fmt::format(
          "{}label {}: {} characters are more than a run can use — a label names the config file "
          "\"{}<label>{}\" this run writes for a harness judge, and a file name holds at most {} "
          "bytes",
          prefix, base::quote_debug_text(*label), label->size(), kJudgeFilePrefix, kJudgeFileSuffix,
          kFileNameMax)));
    }
  }
  return {};
}

// Compares exactly, case included, and returns the first match in the order of the settings. The
// key is returned as a copy, so it stays valid after the map is gone.
std::optional<std::string> find_reserved_key(const SettingsMap& settings,
                                             std::span<const std::string_view> reserved) {
  for (const auto& [key, value] : settings) {
    for (const auto name : reserved) {
      if (key == name) return key;
    }
  }
  return std::nullopt;
}

// Returns the objection as plain text, or nothing if the argv can be spawned. It does not name the
// member or judge, so the caller adds that. Besides NULs it refuses an empty list and a blank
// program name.
std::optional<std::string> check_argv_no_nul(std::span<const std::string> argv) {
  if (argv.empty() || base::is_blank(argv.front())) {
    return std::string(
        "a command judge needs a command to run — its `command` is an argv spawned directly, so "
        "the program is its first element");
  }
  for (const auto& arg : argv) {
    if (arg.find('\0') != std::string::npos) {
      return fmt::format(
          "{} carries a NUL, which no argument can — this is an argv handed straight to a "
          "process",
          base::quote_debug_text(arg));
    }
  }
  return std::nullopt;
}

// Turns the yes or no of is_valid_member_name into a result that holds an owned copy of the name.
// It does not test the length, which check_member does for the members of a graph.
AppResult<std::string> check_member_name(std::string_view name) {
  if (!is_valid_member_name(name)) {
    return std::unexpected(config_error(fmt::format(
        "member {}: a member name is letters, digits, hyphens, and underscores — this one would "
        "name a path outside the run's own directory",
        base::quote_debug_text(name))));
  }
  return std::string(name);
}

}  // namespace tessaloom
