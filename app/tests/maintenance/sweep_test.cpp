#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <semaphore>
#include <sstream>
#include <thread>
#include <variant>

#include "app/maintenance/sweep_report.hpp"
#include "app/maintenance/sweep_scratch.hpp"
#include "app/program/env_snapshot.hpp"
#include "app/runstore/run_dir.hpp"
#include "app/tests/maintenance/sweep_fixture.hpp"
#include "app/tests/scratch/marked_child.hpp"
#include "app/verbs/sweep.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/proc/child_process.hpp"
#include "base/proc/process_info.hpp"
#include "base/proc/process_table.hpp"
#include "base/proc/turn_ownership.hpp"
#include "base/testing/eventually.hpp"

namespace tessaloom {
namespace {

using testing::ScratchFixture;
using testing::write_file;

constexpr Duration kDay{86'400, 0};

std::vector<FamilyEntry> families_of(const std::filesystem::path& runs,
                                     const std::filesystem::path& temp) {
  return {{ScratchFamily::Runs, runs, false}, {ScratchFamily::Temp, temp, true}};
}

std::string closing(std::string_view verb, std::string_view size, int count,
                    std::string_view examined = "runs, temp",
                    std::string_view unexamined = "none") {
  return fmt::format(
      "sweep: {} {} from {} director{}; of the scratch families this tessaloom build knows it "
      "writes, examined: {}; unexamined: {}; this covers those families only \u2014 not the host, "
      "and not scratch another tool owns",
      verb, size, count, count == 1 ? "y" : "ies", examined, unexamined);
}

// Every kind of entry side by side: what may go, what must stay (with its reason), and what is
// not the sweep's to name at all.
class SweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runs_ = fx_.root() / "runs";
    temp_ = fx_.root() / "tmp";
    fx_.dead(runs_ / "r-dead", std::string(2000, 'x'));
    std::filesystem::create_directories(runs_ / "r-lockless");
    ScratchFixture::age(runs_ / "r-lockless");
    write_file(runs_ / "r-locked" / kOwnerLockName, "1 1\n");
    ScratchFixture::age(runs_ / "r-locked");
    lock_ = std::move(*base::FileLock::try_lock_path(runs_ / "r-locked" / kOwnerLockName));
    fx_.recorded_live(runs_ / "r-live");

    fx_.dead(temp_ / "tessaloom-smoke-1");
    fx_.dead(temp_ / "other-tool");                 // not this program's name
    write_file(temp_ / "tessaloom-file", "1 1\n");  // a file, not a directory
    fx_.dead(fx_.root() / "outside", "precious");   // reached only through a link
    std::filesystem::create_directory_symlink(fx_.root() / "outside", temp_ / "tessaloom-link");
    foreign_ = fx_.dead(temp_ / "tessaloom-foreign");
    if (::geteuid() == 0) {
      ::chown(foreign_.c_str(), 65534, 65534);
    }
  }

  SweepFindings sweep(bool remove, Duration floor = kDay) {
    return sweep_scratch(families_of(runs_, temp_), remove, floor,
                         std::chrono::system_clock::now());
  }

  std::vector<std::string> expected_lines(bool remove) {
    const std::string done = remove ? "reclaimed" : "would reclaim";
    std::vector<std::string> lines = {
        fmt::format("sweep: examined family runs at {} \u2014 4 directories", runs_.string()),
        fmt::format("sweep:   {} {} (2.0 KiB)", done, (runs_ / "r-dead").string()),
        fmt::format("sweep:   retained ({}): {} records pid {} which is still that process",
                    size_text(std::filesystem::file_size(runs_ / "r-live" / kOwnerLockName)),
                    (runs_ / "r-live").string(), ::getpid()),
        fmt::format("sweep:   retained (4 B): {} is still locked by its owner",
                    (runs_ / "r-locked").string()),
        fmt::format("sweep:   retained (0 B): {} has no readable owner.lock",
                    (runs_ / "r-lockless").string()),
        fmt::format("sweep: examined family temp at {} \u2014 1 directory", temp_.string()),
        fmt::format("sweep:   {} {} (4 B)", done, (temp_ / "tessaloom-smoke-1").string()),
    };
    if (::geteuid() == 0) lines.push_back("sweep:   passed over 1 directory another user owns");
    lines.push_back(closing(done, "2.0 KiB", 2));
    return lines;
  }

  ScratchFixture fx_;
  std::filesystem::path runs_;
  std::filesystem::path temp_;
  std::filesystem::path foreign_;
  base::FileLock lock_;
};

TEST_F(SweepTest, DryRunReportsWithoutRemovingAndTheSweepThenReclaims) {
  const auto dry = sweep(false);
  EXPECT_EQ(render_sweep_text(dry), expected_lines(false));
  EXPECT_TRUE(std::filesystem::exists(runs_ / "r-dead" / "work.txt"));
  EXPECT_TRUE(std::filesystem::exists(temp_ / "tessaloom-smoke-1"));

  const auto real = sweep(true);
  EXPECT_EQ(render_sweep_text(real), expected_lines(true));
  EXPECT_FALSE(std::filesystem::exists(runs_ / "r-dead"));
  EXPECT_FALSE(std::filesystem::exists(temp_ / "tessaloom-smoke-1"));
  for (const char* kept : {"r-live", "r-locked", "r-lockless"}) {
    EXPECT_TRUE(std::filesystem::exists(runs_ / kept)) << kept;
  }
  // Nothing outside the families' own directories was touched, nor named.
  EXPECT_TRUE(std::filesystem::exists(temp_ / "other-tool"));
  EXPECT_TRUE(std::filesystem::is_symlink(temp_ / "tessaloom-link"));
  EXPECT_EQ(testing::read_file(fx_.root() / "outside" / "work.txt"), "precious");
  EXPECT_TRUE(std::filesystem::exists(foreign_ / kOwnerLockName));
  for (const auto& line : render_sweep_text(real)) {
    EXPECT_EQ(line.find("tessaloom-link"), std::string::npos) << line;
    EXPECT_EQ(line.find("tessaloom-foreign"), std::string::npos) << line;
  }
}

TEST_F(SweepTest, JsonReportListsTheSameFindings) {
  const auto report = build_sweep_report(sweep(false));
  const std::string json = sweep_report_json(report);
  const std::string expected = fmt::format(
      R"({{
  "schema_version": 1,
  "verb": "tessaloom sweep",
  "dry_run": true,
  "min_age_hours": 24.0,
  "examined": [
    {{
      "family": "runs",
      "path": "{0}",
      "directories": 4
    }},
    {{
      "family": "temp",
      "path": "{1}",
      "directories": 1
    }}
  ],
  "not_examined": [],
  "reclaimed": [
    {{
      "path": "{0}/r-dead",
      "bytes": 2004
    }},
    {{
      "path": "{1}/tessaloom-smoke-1",
      "bytes": 4
    }}
  ],
  "retained": [
    {{
      "path": "{0}/r-live",
      "why": "{0}/r-live records pid {2} which is still that process"
    }},
    {{
      "path": "{0}/r-locked",
      "why": "{0}/r-locked is still locked by its owner"
    }},
    {{
      "path": "{0}/r-lockless",
      "why": "{0}/r-lockless has no readable owner.lock"
    }}
  ],
  "totals": {{
    "examined_directories": 5,
    "reclaimed": 2,
    "reclaimed_bytes": 2008,
    "retained": 3
  }}
}})",
      runs_.string(), temp_.string(), ::getpid());
  EXPECT_EQ(json, expected);
}

TEST(Sweep, AgeFloorAndLiveMarkedProcesses) {
  ScratchFixture fx;
  const auto runs = fx.root() / "runs";
  const auto young = fx.dead(runs / "a-young");
  ScratchFixture::age(young, 1.0);
  const auto future = fx.dead(runs / "b-future");
  ScratchFixture::age(future, -5.0);
  const auto marked = fx.dead(runs / "c-marked");
  testing::SleepingChild child(marked / "turn-1");
  ASSERT_TRUE(testing::wait_until_found(scratch_dir_text(marked), child.pid()));

  const auto findings = sweep_scratch(families_of(runs, fx.root() / "no-tmp"), true, kDay,
                                      std::chrono::system_clock::now());
  const auto lines = render_sweep_text(findings);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_TRUE(lines[1].starts_with(
      fmt::format("sweep:   retained (4 B): {} was written 36", young.string())))
      << lines[1];
  EXPECT_TRUE(lines[1].ends_with(
      "s ago, inside this sweep's 86400s floor; pass `--min-age-hours 0` to sweep whatever is "
      "provably dead"));
  EXPECT_EQ(lines[2], fmt::format("sweep:   retained (4 B): {} was written 0s ago, inside this "
                                  "sweep's 86400s floor; pass `--min-age-hours 0` to sweep "
                                  "whatever is provably dead",
                                  future.string()));
  EXPECT_EQ(lines[3], fmt::format("sweep:   retained (4 B): {} is still named by 1 live "
                                  "process(es) started under it; end them with `tessaloom cancel "
                                  "RUN --kill` first",
                                  marked.string()));
  // A missing family directory is examined and empty.
  EXPECT_EQ(lines[4], fmt::format("sweep: examined family temp at {} \u2014 0 directories",
                                  (fx.root() / "no-tmp").string()));

  // With the floor at zero the age is not looked at; once the marked process ends, it goes too.
  EXPECT_EQ(signal_scratch_processes(marked), 1u);
  child.wait();
  const auto again = sweep_scratch(families_of(runs, fx.root() / "no-tmp"), true, Duration{},
                                   std::chrono::system_clock::now());
  EXPECT_EQ(render_sweep_text(again).back(), closing("reclaimed", "12 B", 3));
  EXPECT_TRUE(std::filesystem::is_empty(runs));
}

// A process that stays in a member's recorded tool group is the run's though it carries no mark
// (it cleared its environment): the sweep keeps the run's directory, where `cancel --kill` still
// finds the group, until the process has ended.
TEST(Sweep, ALiveProcessOfARecordedToolGroupKeepsItsRun) {
  ScratchFixture fx;
  const auto runs = fx.root() / "runs";
  const auto run = fx.dead(runs / "d-grouped");
  std::filesystem::create_directories(run / "members" / "w");
  base::ChildSpec spec;
  spec.program = "sleep";
  spec.args = {"300"};
  spec.stdout_mode = base::ChildStdio::null;
  spec.stderr_mode = base::ChildStdio::null;
  auto child = base::ChildProcess::spawn(spec);
  ASSERT_TRUE(child) << child.error().text;
  const auto group = base::record_started_group(child->pid());
  ASSERT_TRUE(group);
  ASSERT_TRUE(record_tool_group(run / "members" / "w", *group));

  const auto kept = sweep_scratch(families_of(runs, fx.root() / "no-tmp"), true, Duration{},
                                  std::chrono::system_clock::now());
  const auto lines = render_sweep_text(kept);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[1].ends_with(
      fmt::format("{} is still named by 1 live process(es) started under it; end them with "
                  "`tessaloom cancel RUN --kill` first",
                  run.string())))
      << lines[1];
  EXPECT_TRUE(std::filesystem::exists(run));

  child->kill_group(SIGKILL);
  (void)child->wait();
  (void)sweep_scratch(families_of(runs, fx.root() / "no-tmp"), true, Duration{},
                      std::chrono::system_clock::now());
  EXPECT_FALSE(std::filesystem::exists(run));
}

// A run whose member's record names a group number that the kernel has since handed to a stranger
// (the record's turn was over before the stranger's group was made) is swept: the stranger's
// group, alive and left alone, does not keep it. A record of the older form cannot tell the two
// apart: the run is kept, and the sweep says why.
TEST(Sweep, AGroupOfARecordedNumberMadeLaterKeepsNoRun) {
  ScratchFixture fx;
  const auto runs = fx.root() / "runs";
  const auto run = fx.dead(runs / "d-reused");
  std::filesystem::create_directories(run / "members" / "w");
  const testing::LeaderlessGroup stranger(fx.root());
  ASSERT_GT(stranger.member.pid, 0);
  const pid_t number = stranger.number;
  const pid_t member = stranger.member.pid;
  const std::uint64_t earlier = stranger.before > 2 ? stranger.before - 2 : 0;

  base::testing::write_file_text(run / "members" / "w" / "tool-group",
                                 fmt::format("{}.{}\n", number, earlier));
  const auto kept = sweep_scratch(families_of(runs, fx.root() / "no-tmp"), true, Duration{},
                                  std::chrono::system_clock::now());
  const auto lines = render_sweep_text(kept);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[1].ends_with(fmt::format(
      "{} may still be named by 1 live process(es) in a process group of the number a member's "
      "tool had, which nothing tells from a later group of the same number: {} (`sleep 300`)",
      run.string(), member)))
      << lines[1];
  EXPECT_TRUE(std::filesystem::exists(run));

  // Whether a dry sweep would remove the run as its record now stands; said when not.
  const auto dry_sweep_would_remove = [&]() -> std::string {
    const auto dry = sweep_scratch(families_of(runs, fx.root() / "no-tmp"), false, Duration{},
                                   std::chrono::system_clock::now());
    const auto* found = dry.families.front().directories();
    if (found == nullptr) return "no directories found";
    const auto finding = std::find_if(found->begin(), found->end(),
                                      [&](const DirectoryFinding& d) { return d.path == run; });
    if (finding == found->end()) return "the run was not looked at";
    if (std::holds_alternative<WouldReclaim>(finding->outcome)) return "";
    return render_sweep_text(dry).back();
  };
  // Written before a reboot, a record whose times would prove the stranger's group the tool's
  // keeps nothing: a dry sweep would remove the run.
  if (base::this_boot_id()) {
    ASSERT_TRUE(record_tool_group(run / "members" / "w", {{number, earlier},
                                                          ::getsid(0),
                                                          stranger.member.start_time,
                                                          true,
                                                          std::string(testing::kEarlierBoot)}));
    EXPECT_EQ(dry_sweep_would_remove(), "");
  }
  // So does one written in another pid namespace of this boot (another container sharing the
  // store, whose numbers are handed out from 1 again on the same clock), even where it says its
  // turn was still running when its run was killed.
  if (const auto own = base::this_pid_namespace()) {
    for (const bool over : {true, false}) {
      base::RecordedGroup elsewhere{{number, earlier}, ::getsid(0), stranger.member.start_time,
                                    over};
      elsewhere.boot = base::this_boot_id();
      elsewhere.pid_namespace = *own + 1;
      ASSERT_TRUE(record_tool_group(run / "members" / "w", elsewhere));
      EXPECT_EQ(dry_sweep_would_remove(), "") << (over ? "over" : "running");
    }
  }

  ASSERT_TRUE(record_tool_group(run / "members" / "w",
                                {{number, earlier}, ::getsid(0), earlier + 1, true}));
  (void)sweep_scratch(families_of(runs, fx.root() / "no-tmp"), true, Duration{},
                      std::chrono::system_clock::now());
  EXPECT_FALSE(std::filesystem::exists(run));
  EXPECT_TRUE(stranger.runs());
}

// A sweep with no age floor that meets a run directory while its owner is still claiming it
// (held open here between the directory's making and its owner file's lock, the moment an owner
// file without lock or record used to pass for a gone owner) keeps it; so does every sweep after,
// and the run's claim completes in the directory it made. The same holds for a run id used
// again, whose old owner.lock of a gone owner is taken at once by the new claim.
TEST(Sweep, ARunBeingClaimedIsNeverRemoved) {
  struct Case {
    std::string name;
    std::optional<std::string> old_owner;  // an owner.lock the run directory already has
  };
  const std::vector<Case> cases = {{"a new run", std::nullopt},
                                   {"a run id used again", "99999999 1\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFixture fx;
    const auto runs = fx.root() / "runs";
    const RunId id{"demo-1-2"};
    if (c.old_owner) write_file(runs / id.str() / kOwnerLockName, *c.old_owner);
    std::binary_semaphore in_window{0};
    std::binary_semaphore go_on{0};
    AppResult<RunDirClaim> claim = std::unexpected(AppError::config("not claimed"));
    std::thread claimant([&] {
      claim = claim_run_dir(runs, id, [&] {
        in_window.release();
        go_on.acquire();
      });
    });
    in_window.acquire();
    const auto during = sweep_scratch(families_of(runs, fx.root() / "no-tmp"), true, Duration{},
                                      std::chrono::system_clock::now());
    go_on.release();
    claimant.join();
    ASSERT_TRUE(claim.has_value()) << fmt_app_error(claim.error());
    const auto run_dir = runs / id.str();
    const auto* found = during.families[0].directories();
    ASSERT_NE(found, nullptr);
    ASSERT_EQ(found->size(), 1u);
    const auto* kept = std::get_if<Retained>(&found->front().outcome);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->reason, c.old_owner ? run_dir.string() + " is still locked by its owner"
                                        : fmt::format("{} is being claimed by pid {}, which may "
                                                      "still run",
                                                      run_dir.string(), ::getpid()));

    // The run goes on in the directory it made, under its lock and its own record.
    struct stat st {};
    ASSERT_EQ(::stat(run_dir.c_str(), &st), 0);
    if (!c.old_owner) {
      EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    EXPECT_EQ(
        base::testing::read_file_text(run_dir / kOwnerLockName),
        fmt::format("{} {}\n", ::getpid(), base::read_process_start_time(::getpid()).value()));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(run_dir), {}), 1);
    const auto after = sweep_scratch(families_of(runs, fx.root() / "no-tmp"), true, Duration{},
                                     std::chrono::system_clock::now());
    EXPECT_EQ(std::get<Retained>(after.families[0].directories()->front().outcome).reason,
              run_dir.string() + " is still locked by its owner");
  }
}

// The outcome of the one candidate of the runs family.
DirectoryOutcome only_outcome(const SweepFindings& findings) {
  const auto* found = findings.families[0].directories();
  if (found == nullptr || found->size() != 1) return Retained{"not one candidate"};
  return found->front().outcome;
}

std::string retained_reason(const SweepFindings& findings) {
  const auto outcome = only_outcome(findings);
  const auto* kept = std::get_if<Retained>(&outcome);
  return kept ? kept->reason : "not retained";
}

// A claim that died before its owner file took its name left a directory with no owner.lock: it
// is judged by the maker that its staged owner file, or else the directory's own name, records,
// and reclaimed once that maker is gone; anything else in such a directory keeps it.
TEST(Sweep, AClaimThatDiedHalfWayIsReclaimedOnceItsMakerIsGone) {
  ScratchFixture fx;
  const auto runs = fx.root() / "runs";
  const auto sweep = [&] {
    return sweep_scratch(families_of(runs, fx.root() / "no-tmp"), true, Duration{},
                         std::chrono::system_clock::now());
  };
  // A process that has ended, reaped: no process has its id.
  auto ended = base::ChildProcess::spawn(base::ChildSpec{.program = "/bin/true"});
  ASSERT_TRUE(ended.has_value());
  const pid_t gone = ended->pid();
  ASSERT_TRUE(ended->wait().has_value());
  const std::string own_start = std::to_string(base::read_process_start_time(::getpid()).value());
  struct Case {
    std::string name;
    std::vector<std::string> files;  // what the directory holds
    std::string reason;              // empty: reclaimed
  };
  const std::vector<Case> cases = {
      {fmt::format("demo-1-{}", gone), {}, ""},
      {fmt::format("demo-2-{}", ::getpid()),
       {},
       "has no owner.lock yet, and pid " + std::to_string(::getpid()) +
           " that made it may still run"},
      {"demo-3-1", {fmt::format(".owner.lock.{}.{}", gone, 7)}, ""},
      {"demo-4-1",
       {fmt::format(".owner.lock.{}.{}", ::getpid(), own_start)},
       "is being claimed by pid " + std::to_string(::getpid()) + ", which may still run"},
      {"demo-5-1",
       {fmt::format(".owner.lock.{}.1", gone), "work.txt"},
       "has no readable owner.lock"},
      {"demo-no-pid", {}, "has no readable owner.lock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(runs);
    const auto dir = runs / c.name;
    std::filesystem::create_directories(dir);
    for (const auto& file : c.files) write_file(dir / file, "");
    const auto findings = sweep();
    if (c.reason.empty()) {
      EXPECT_TRUE(std::holds_alternative<Reclaimed>(only_outcome(findings)))
          << retained_reason(findings);
      EXPECT_FALSE(std::filesystem::exists(dir));
    } else {
      EXPECT_EQ(retained_reason(findings), dir.string() + " " + c.reason);
      EXPECT_TRUE(std::filesystem::exists(dir));
    }
  }
}

// A directory claimed again between the sweep's judgement of its owner and its removal (a run id
// or pid used again) is kept, whatever became of the new owner: the owner.lock it was judged by is
// gone, and a lock of the file that replaced it proves nothing the sweep judged.
TEST(Sweep, ADirectoryClaimedAgainAfterItsOwnerWasJudgedIsKept) {
  ScratchFixture fx;
  const auto runs = fx.root() / "runs";
  const RunId id{"demo-1-2"};
  const auto dir = fx.dead(runs / id.str());
  base::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir_fd);
  const OwnerCheck judged = check_scratch_owner_at(dir_fd.get(), dir.string());
  ASSERT_TRUE(judged.owner_gone());
  ASSERT_TRUE(judged.lock_file.has_value());

  {
    auto claim = claim_run_dir(runs, id);
    ASSERT_TRUE(claim.has_value()) << fmt_app_error(claim.error());
  }  // its owner lets go (as one that died would): the new owner.lock is free
  const auto held = check_scratch_owner_held_at(dir_fd.get(), dir.string(), &judged);
  EXPECT_EQ(held.check.retained, dir.string() + " was claimed during the sweep");
  EXPECT_FALSE(held.lock.held());
}

TEST(Sweep, FamilyThatCannotBeListedIsReportedUnexamined) {
  ScratchFixture fx;
  write_file(fx.root() / "runs", "a file where the run store should be");
  const auto findings = sweep_scratch(families_of(fx.root() / "runs", fx.root() / "tmp"), false,
                                      kDay, std::chrono::system_clock::now());
  const auto lines = render_sweep_text(findings);
  const std::string reason = "Not a directory (os error 20)";
  EXPECT_EQ(lines.front(), fmt::format("sweep: could not examine family runs at {}: {}",
                                       (fx.root() / "runs").string(), reason));
  EXPECT_EQ(lines.back(), closing("would reclaim", "0 B", 0, "temp", "runs (" + reason + ")"));
  const auto report = build_sweep_report(findings);
  ASSERT_EQ(report.not_examined.size(), 1u);
  EXPECT_EQ(report.not_examined[0].owner,
            fmt::format("tessaloom sweep, once {} is a directory this process can list",
                        (fx.root() / "runs").string()));
}

TEST(Sweep, SizeText) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},        {1023, "1023 B"},     {1024, "1.0 KiB"},
      {1280, "1.2 KiB"},  // exactly 1.25: the tie goes to the even digit
      {1536, "1.5 KiB"}, {1048576, "1.0 MiB"}, {2048ull << 40, "2048.0 TiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(size_text(bytes), text) << bytes;
}

TEST(Sweep, VerbReadsTheFamiliesFromTheEnvironment) {
  ScratchFixture fx;
  fx.dead(fx.root() / "state" / "r-1");
  const std::string entries[] = {"TESSALOOM_STATE_DIR=" + (fx.root() / "state").string(),
                                 "TMPDIR=" + (fx.root() / "tmp").string()};
  const std::vector<std::string_view> views(std::begin(entries), std::end(entries));
  const auto env = snapshot_env_entries(views);
  std::ostringstream out;
  std::ostringstream err;
  const VerbContext context{env, out, err};
  SweepArgs args;
  args.format = RenderFormat::Json;
  args.dry_run = true;
  ASSERT_EQ(sweep_verb(args, context), 0u);
  EXPECT_NE(out.str().find("\"dry_run\": true,\n  \"min_age_hours\": 24.0,"), std::string::npos);
  EXPECT_TRUE(out.str().ends_with("}\n"));
  EXPECT_TRUE(std::filesystem::exists(fx.root() / "state" / "r-1"));

  out.str("");
  args = SweepArgs{};
  ASSERT_EQ(sweep_verb(args, context), 0u);
  EXPECT_NE(out.str().find("sweep:   reclaimed " + (fx.root() / "state" / "r-1").string()),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(fx.root() / "state" / "r-1"));
}

}  // namespace
}  // namespace tessaloom
