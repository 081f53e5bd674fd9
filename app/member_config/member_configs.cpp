// Composing each member's configuration files in its member directory: the harness configuration
// or the judge configuration with its persona laid over it.
#include "app/member_config/member_configs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/graph/graph_validation.hpp"
#include "app/graph/judge_sessions.hpp"
#include "app/member_config/harness_config.hpp"
#include "app/member_config/join_normalized.hpp"
#include "app/member_config/member_worktree.hpp"
#include "app/member_config/persona_resolution.hpp"
#include "base/error/try.hpp"
#include "base/fs/fd_io.hpp"
#include "base/fs/os_error.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/json/json.hpp"
#include "base/toml/toml_error.hpp"
#include "base/toml/toml_parser.hpp"

namespace tessaloom {
namespace {

// One file of the member directory, written in place before any member starts.
AppResult<std::filesystem::path> write_member_file(const std::filesystem::path& dir,
                                                   std::string_view name, std::string_view text) {
  // `name` is joined as it stands, so a judge file name decides where under `dir` the text lands.
  // The directory must exist by now, since nothing here creates one.
  const std::filesystem::path path = dir / name;
  const auto fail = [&](const std::string& reason) {
    return std::unexpected(
        config_error(fmt::format("cannot write {}: {}", base::path_text(path), reason)));
  };
  // O_TRUNC empties a file left by an earlier run. The 0600 argument applies only when the call
  // creates the file, which is why the mode is set again below. O_CLOEXEC keeps the descriptor out
  // of programs started later.
  const int raw = base::retry_on_eintr(
      [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); });
  if (raw < 0) return fail(base::os_error_text(errno));
  base::UniqueFd fd(raw);
  // A file left by an earlier run keeps its mode through O_TRUNC; these carry `env` values.
  if (::fchmod(fd.get(), 0600) != 0) return fail(base::os_error_text(errno));
  // The text goes in only after the mode is set, so the contents are never written to a file that
  // still has a wider mode.
  if (auto written = base::write_all(fd.get(), text); !written) return fail(written.error().text);
  // Closing by hand lets a failure that the system reports only at close fail the whole write. The
  // result is the error number itself, so errno is not read here.
  if (const int err = fd.close(); err != 0) return fail(base::os_error_text(err));
  return path;
}

// A file held in memory until the whole member is composed. `name` is relative to the member
// directory, and `worker` stays unset for vantorel.yaml, which is not a worker configuration.
struct PlannedFile {
  std::string name;
  std::string text;
  // Set for a worker configuration: what it serves (its path is given once it is written).
  std::optional<WorkerConfigFile> worker;
};

// What composing one member gives before anything is written.
struct Plan {
  // Written and reported in this order. The two-party plan puts the worker's file first, then the
  // harness judges' files, then vantorel.yaml.
  std::vector<PlannedFile> files;
  LaunchRecord launch;
  // A single-agent plan takes this from the composed configuration. For a two-party member it is
  // filled in by write_member_configs once plan_two_party has returned.
  std::optional<std::string> persona_label;
};

// What a `bridlewick` provider entry asks of its turns; a value that is no boolean is refused
// when the judging configuration is validated, and counts as unset here.
WorkerTurns turns_of(const base::Json& entry) {
  // A missing key and a value of another type both give false: {"stream": "true"} holds a string,
  // so `stream` stays false.
  const auto flag = [&](const char* key) {
    const auto found = entry.find(key);
    return found != entry.end() && found->is_boolean() && found->get<bool>();
  };
  return WorkerTurns{.stream = flag("stream"), .control = flag("control")};
}

// Lays a settings mapping over an entry: keys in byte order, an existing key keeps its place.
void merge_settings(base::Json& entry, const SettingsMap& settings) {
  // Assignment replaces what the entry held, so the last mapping laid down wins. Callers therefore
  // build their own keys first and merge settings afterwards.
  for (const auto& [key, value] : settings) entry[key] = value;
}

// An llmlint judge's `config`, made absolute against the graph's directory and checked to be a
// readable regular file.
AppResult<std::string> check_llmlint_config(const std::string& value, std::size_t number,
                                            const MemberConfigRequest& request) {
  std::string joined = join_normalized(request.base_dir, value);
  const auto unresolvable = [&](const std::string& detail) {
    return std::unexpected(config_error(fmt::format(
        "judge entry {}: cannot resolve llmlint config {}: {}", number, value, detail)));
  };
  if (joined.empty()) return unresolvable("cannot make an empty path absolute");
  // The error_code overload reports a failure through `ec` instead of throwing, so it can become a
  // configuration error like the others.
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(joined, ec);
  if (ec) return unresolvable(base::os_error_text(ec.value()));
  const std::string shown = base::path_text(absolute);
  const auto unreadable = [&](const std::string& detail) {
    return std::unexpected(
        config_error(fmt::format("judge entry {}: llmlint config {} ({}) cannot be read: {}",
                                 number, shown, value, detail)));
  };
  // stat follows symbolic links, so a link to a regular file is accepted. The type is checked
  // before the open because opening a FIFO for reading could block until a writer appears.
  struct stat st {};
  if (::stat(absolute.c_str(), &st) != 0) return unreadable(base::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return unreadable("not a file");
  // The open only proves that this process may read the file. Nothing is read from it, and the
  // descriptor is closed at once.
  const int fd =
      base::retry_on_eintr([&] { return ::open(absolute.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return unreadable(base::os_error_text(errno));
  ::close(fd);
  return shown;
}

// Splits an argument vector into program and arguments. {"make", "check"} gives program "make",
// args {"check"}, and, when the entry sets neither, label "make" and a timeout of 30 seconds.
PreTurnCommand build_pre_turn_command(const PreTurn& entry) {
  PreTurnCommand command;
  command.program = entry.command.empty() ? std::string() : entry.command.front();
  // The size test keeps `begin() + 1` within the vector. A command of one element, like an empty
  // one, leaves `args` empty.
  if (entry.command.size() > 1) command.args.assign(entry.command.begin() + 1, entry.command.end());
  command.label = entry.label.value_or(command.program);
  command.timeout = std::chrono::seconds(entry.timeout.value_or(30));
  return command;
}

// The persona goes into compose_harness_config, which returns both the finished text and the
// persona's label. This kind of member therefore needs one file only and no separate merge step.
AppResult<Plan> plan_single_agent(const BridlewickMember& member,
                                  const MemberConfigRequest& request, RefCache& cache) {
  auto composed = BASE_TRY(
      compose_harness_config(member.bridlewick_config, member.persona, {}, request, cache));
  HarnessLaunch launch;
  launch.config_file = request.member_dir / "bridlewick.toml";
  launch.worktree = resolve_worktree(member.dir, request.dir);
  launch.task = BASE_TRY(compose_member_task(member.task, request));
  // Reads the composed text, so it has to run before that text is moved into the plan below.
  launch.no_stream = BASE_TRY(harness_no_stream(composed.text, member.bridlewick_config));
  launch.scheduled = member.schedule.has_value();
  for (const auto& entry : member.pre_turn)
    launch.pre_turn.push_back(build_pre_turn_command(entry));
  Plan plan;
  // The empty first field is the path, filled in once the file is written. `stream` is the inverse
  // of `no_stream`, so the launch record and the worker record cannot disagree.
  plan.files.push_back(
      {"bridlewick.toml", std::move(composed.text),
       WorkerConfigFile{{},
                        member.bridlewick_config,
                        WorkerSide::harness_member,
                        WorkerTurns{.stream = !launch.no_stream, .control = false}}});
  plan.launch = std::move(launch);
  plan.persona_label = std::move(composed.persona_label);
  return plan;
}

// The file names of a two-party member's harness judges: bridlewick.judge.toml for a lone
// harness judge, else judge-<name>.toml, refusing two judges that would share a file.
AppResult<std::vector<std::optional<std::string>>> judge_file_names(
    const VantorelMember& member, const MemberConfigRequest& request) {
  // Runs parallel to `member.judge`. An entry stays empty for a judge that is not a harness judge,
  // and later code uses that to tell which judges own a file.
  std::vector<std::optional<std::string>> names(member.judge.size());
  if (member.judge.size() == 1 && std::holds_alternative<JudgeHarness>(member.judge.front())) {
    names.front() = "bridlewick.judge.toml";
    return names;
  }
  // Keyed by the normalized path rather than the bare file name, so two spellings of one location
  // count as the same file. The value is the judge's number counted from 1, as messages show it.
  std::map<std::filesystem::path, std::size_t> claimed;
  for (std::size_t i = 0; i < member.judge.size(); ++i) {
    if (!std::holds_alternative<JudgeHarness>(member.judge[i])) continue;
    const std::string file = fmt::format("judge-{}.toml", harness_judge_label(member.judge, i));
    const auto path = (request.member_dir / file).lexically_normal();
    if (const auto earlier = claimed.find(path); earlier != claimed.end()) {
      return std::unexpected(config_error(fmt::format(
          "judge entry {}: its config would be written to {}, which judge entry {} already "
          "claims — give one of them a different `label`",
          i + 1, base::path_text(request.member_dir / file), earlier->second)));
    }
    // If entries 2 and 3 both give judge-strict.toml, entry 2 is recorded here as 2, and the pass
    // for entry 3 finds it and names both numbers in the error.
    claimed.emplace(path, i + 1);
    names[i] = file;
  }
  return names;
}

// What a two-party member's judge entries are built from; the harness judges' configuration
// files are added to `plan` as their entries are built.
struct JudgeEntryContext {
  // The members are references, so a context must not outlive the locals of plan_two_party that it
  // points to. `plan` is the one that harness_judge_entry adds files to.
  const VantorelMember& member;
  const MemberConfigRequest& request;
  RefCache& cache;
  Plan& plan;
  const std::vector<std::optional<std::string>>& names;
  bool lone = false;  // the member has this one judge only
};

// Does two things: it adds the judge's TOML file to the plan and returns the provider entry that
// points to it. The persona is passed as nullopt because a two-party member's persona is merged
// into vantorel.yaml instead.
AppResult<base::Json> harness_judge_entry(const JudgeEntryContext& context,
                                          const JudgeHarness& judge, std::size_t i) {
  const MemberConfigRequest& request = context.request;
  ComposeOverrides overrides;
  overrides.model = judge.model;
  overrides.scratch_dir = request.member_dir;
  auto text = compose_harness_config(judge.bridlewick_config, std::nullopt, overrides, request,
                                     context.cache);
  // A lone judge's error passes through unchanged, while one of several gets its number in front.
  // That second path needs the error to hold a ConfigError, since std::get throws for another
  // alternative.
  if (!text) {
    if (context.lone) return std::unexpected(text.error());
    return std::unexpected(config_error(
        fmt::format("judge entry {}: {}", i + 1, std::get<ConfigError>(text.error().error).text)));
  }
  // Dereferencing the name relies on judge_file_names having set one for every harness judge at
  // the same index.
  context.plan.files.push_back(
      {*context.names[i], std::move(text->text),
       WorkerConfigFile{{}, judge.bridlewick_config, WorkerSide::harness_judge, {}}});
  const std::string file = base::path_text(request.member_dir / *context.names[i]);
  base::Json e = base::Json::object();
  e["kind"] = "bridlewick";
  e["bin"] = request.harness_program;
  e["judge_config"] = file;
  // Without a split around it, a lone judge's entry is the whole provider and must carry the
  // stream, control and member-level settings itself. With several judges those go on the split or
  // its skill side, and the entry keeps its label.
  if (context.lone) {
    e["stream"] = context.member.agent.stream;
    e["control"] = true;
    merge_settings(e, context.member.judge_settings);
    return e;
  }
  if (judge.label) e["label"] = *judge.label;
  return e;
}

// Optional keys are written only when the graph gives them, so an absent value stays absent
// instead of becoming null or an empty list.
AppResult<base::Json> llmlint_judge_entry(const JudgeEntryContext& context,
                                          const JudgeLlmlint& judge, std::size_t i) {
  base::Json e = base::Json::object();
  e["kind"] = "llmlint";
  if (judge.config) {
    e["config"] =
        BASE_TRY(check_llmlint_config(base::path_text(*judge.config), i + 1, context.request));
  }
  if (judge.bin) e["bin"] = *judge.bin;
  if (judge.diff_base) e["diff_base"] = *judge.diff_base;
  if (!judge.args.empty()) e["args"] = judge.args;
  if (judge.label) e["label"] = *judge.label;
  return e;
}

AppResult<base::Json> command_judge_entry(const JudgeCommand& judge, std::size_t i) {
  // A program's arguments are passed as C strings, so a NUL inside one would cut it short. The
  // entry is refused before any JSON is built.
  if (auto objection = check_argv_no_nul(judge.command)) {
    return std::unexpected(config_error(fmt::format("judge entry {}: {}", i + 1, *objection)));
  }
  base::Json e = base::Json::object();
  e["kind"] = "command";
  e["command"] = judge.command;
  if (judge.label) e["label"] = *judge.label;
  return e;
}

// Each judge's provider entry in order, its own settings laid over it.
AppResult<std::vector<base::Json>> judge_entries(const JudgeEntryContext& context) {
  const VantorelMember& member = context.member;
  std::vector<base::Json> entries;
  for (std::size_t i = 0; i < member.judge.size(); ++i) {
    // The branch is picked at compile time from the variant's alternative. The spelled-out return
    // type gives the three builders one common result, and the first failing entry ends the loop.
    auto entry = BASE_TRY(std::visit(
        [&](const auto& judge) -> AppResult<base::Json> {
          using J = std::decay_t<decltype(judge)>;
          if constexpr (std::is_same_v<J, JudgeHarness>) {
            return harness_judge_entry(context, judge, i);
          } else if constexpr (std::is_same_v<J, JudgeLlmlint>) {
            return llmlint_judge_entry(context, judge, i);
          } else {
            return command_judge_entry(judge, i);
          }
        },
        member.judge[i]));
    // Laid on after the entry is complete, so a judge's own settings override the built keys and,
    // for a lone harness judge, the member's judge settings too.
    std::visit([&](const auto& judge) { merge_settings(entry, judge.settings); }, member.judge[i]);
    entries.push_back(std::move(entry));
  }
  return entries;
}

// The judge configuration's provider: a lone harness judge's entry, else a split of the
// worker's skill side and the judges.
base::Json judge_provider(const VantorelMember& member, const MemberConfigRequest& request,
                          std::vector<base::Json> entries) {
  // The same test as in judge_file_names. A lone llmlint or command judge fails it and is wrapped
  // in a split, because it has no harness side for the worker.
  if (member.judge.size() == 1 && std::holds_alternative<JudgeHarness>(member.judge.front())) {
    return std::move(entries.front());
  }
  base::Json provider = base::Json::object();
  provider["kind"] = "split";
  base::Json skill = base::Json::object();
  skill["kind"] = "bridlewick";
  skill["bin"] = request.harness_program;
  skill["stream"] = member.agent.stream;
  skill["control"] = true;
  provider["skill"] = std::move(skill);
  provider["judges"] = std::move(entries);
  merge_settings(provider, member.judge_settings);
  return provider;
}

// The base configuration with the persona laid over it, its skill made absolute against its own
// directory, and the member's provider, session and turn limit set.
AppResult<base::Json> merged_judge_config(const VantorelMember& member,
                                          const CheckedPersona& persona,
                                          const MemberConfigRequest& request,
                                          const ResolvedDoc& base_doc, base::Json provider) {
  auto merged = BASE_TRY(merge_persona(base_doc.content, member.base_config, persona));
  // The skill is joined only when the base document has a directory. Otherwise, or when it is not
  // a string, it stays as written.
  if (base_doc.dir && merged.contains("skill") && merged["skill"].is_string()) {
    merged["skill"] = join_normalized(*base_doc.dir, merged["skill"].get<std::string>());
  }
  // Set after the merge, so the member's provider and session replace those the base document or
  // persona brought along.
  merged["provider"] = std::move(provider);
  merged["session"] = request.session;
  if (member.max_turns) {
    // Starts from a copy so the other `user` keys survive: {"name": "x", "max_turns": 3} with a
    // limit of 10 keeps the name and gets 10. A `user` that is not an object is replaced.
    base::Json user = merged.contains("user") && merged["user"].is_object() ? merged["user"]
                                                                            : base::Json::object();
    user["max_turns"] = *member.max_turns;
    merged["user"] = std::move(user);
  }
  return merged;
}

// The two file names here must match those plan_two_party puts in the plan, since the launch finds
// the files by these paths.
AppResult<JudgeLaunch> two_party_launch(const VantorelMember& member,
                                        const MemberConfigRequest& request) {
  JudgeLaunch launch;
  launch.config_file = request.member_dir / "vantorel.yaml";
  launch.task = BASE_TRY(compose_member_task(member.task, request));
  launch.worktree = resolve_worktree(member.dir, request.dir);
  launch.agent_config_file = request.member_dir / "bridlewick.toml";
  launch.session = request.session;
  if (member.schedule) {
    launch.schedule =
        JudgeSchedule{member.schedule->every, member.schedule->resettable, request.background};
  }
  return launch;
}

AppResult<Plan> plan_two_party(const VantorelMember& member, const CheckedPersona& persona,
                               const MemberConfigRequest& request, RefCache& cache) {
  Plan plan;
  auto base_doc = resolve_named_ref(cache, member.base_config, request.base_dir);
  if (!base_doc) return std::unexpected(config_error(std::move(base_doc.error())));

  ComposeOverrides worker_overrides;
  worker_overrides.model = member.agent.model;
  worker_overrides.mode = member.mode;
  worker_overrides.scratch_dir = request.member_dir;
  auto worker = BASE_TRY(compose_harness_config(member.agent.bridlewick_config, std::nullopt,
                                                worker_overrides, request, cache));
  plan.files.push_back(
      {"bridlewick.toml", std::move(worker.text),
       WorkerConfigFile{{}, member.agent.bridlewick_config, WorkerSide::judge_worker, {}}});
  // An index rather than a reference, because later additions to `files` may reallocate the
  // vector.
  const std::size_t worker_file = plan.files.size() - 1;

  if (member.judge.empty()) {
    return std::unexpected(
        config_error("`judge` names no side — a two-party member needs at least one judge"));
  }
  const auto names = BASE_TRY(judge_file_names(member, request));
  const JudgeEntryContext context{member, request, cache, plan, names, member.judge.size() == 1};
  auto entries = BASE_TRY(judge_entries(context));
  // Turns are read from the finished entries, since a judge's settings may have changed `stream`
  // or `control`. This must happen before the entries are moved into the provider.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!names[i]) continue;
    for (PlannedFile& file : plan.files) {
      if (file.name == *names[i] && file.worker) file.worker->turns = turns_of(entries[i]);
    }
  }
  base::Json provider = judge_provider(member, request, std::move(entries));
  // The worker's turns are the lone judge's entry's, else the split's skill side's.
  plan.files[worker_file].worker->turns =
      turns_of(provider.value("kind", "") == "split" ? provider["skill"] : provider);
  auto merged =
      BASE_TRY(merged_judge_config(member, persona, request, **base_doc, std::move(provider)));
  // JSON is YAML, so the merged mapping is written in the form every reader agrees on.
  plan.files.push_back({"vantorel.yaml", base::to_pretty_json(merged) + "\n", std::nullopt});
  plan.launch = BASE_TRY(two_party_launch(member, request));
  return plan;
}

}  // namespace

AppResult<MemberConfigs> write_member_configs(const Member& member,
                                              const MemberConfigRequest& request, RefCache& cache) {
  const std::optional<std::string>& persona_ref = std::visit(
      [](const auto& m) -> const std::optional<std::string>& { return m.persona; }, member);
  // Checked for every member, even one without a persona, so an unreadable catalog is reported
  // either way. The returned path is not needed here.
  BASE_TRY_VOID(check_persona_catalog(request));

  // Everything is read and composed before the directory is touched, so a failure leaves
  // nothing half-written behind.
  auto planned = std::visit(
      [&](const auto& m) -> AppResult<Plan> {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, BridlewickMember>) {
          return plan_single_agent(m, request, cache);
        } else {
          auto persona = BASE_TRY(resolve_persona(persona_ref, request, cache));
          auto plan = BASE_TRY(plan_two_party(m, persona.persona, request, cache));
          plan.persona_label = std::move(persona.persona_label);
          return plan;
        }
      },
      member);
  BASE_TRY_VOID(planned);

  // One `ec` serves both calls: the mode is set only if creation succeeded, and a single test
  // covers either failure. A directory that already exists is no error, and its mode is reset too.
  std::error_code ec;
  std::filesystem::create_directories(request.member_dir, ec);
  // The member's files carry its `env` values and settings: the directory is the user's own.
  if (!ec) std::filesystem::permissions(request.member_dir, std::filesystem::perms::owner_all, ec);
  if (ec) {
    return std::unexpected(
        config_error(fmt::format("cannot create {}: {}", base::path_text(request.member_dir),
                                 base::os_error_text(ec.value()))));
  }
  MemberConfigs configs;
  for (const auto& file : planned->files) {
    auto path = BASE_TRY(write_member_file(request.member_dir, file.name, file.text));
    if (file.worker) {
      // The plan is read through a const reference, so the record is copied before its path is
      // set. `path` is moved only afterwards, into the list of all files.
      WorkerConfigFile worker = *file.worker;
      worker.path = path;
      configs.worker_configs.push_back(std::move(worker));
    }
    configs.files.push_back(std::move(path));
  }
  // Collected after planning, when the cache holds what this member's documents needed as well as
  // what was resolved through it before.
  configs.refs = collect_resolved_refs(cache);
  configs.persona_label = std::move(planned->persona_label);
  configs.launch = std::move(planned->launch);
  return configs;
}

}  // namespace tessaloom
