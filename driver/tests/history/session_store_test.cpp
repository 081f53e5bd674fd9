#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/fs/file_lock.hpp"
#include "base/proc/child_process.hpp"
#include "base/proc/process_info.hpp"
#include "base/proc/process_table.hpp"
#include "base/proc/process_token.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/gate_file.hpp"
#include "base/testing/temp_dir.hpp"
#include "driver/domain/names/session_name.hpp"
#include "driver/io/history/session_lock.hpp"
#include "driver/io/history/session_store.hpp"
#include "driver/io/turn/live_process.hpp"
#include "driver/tests/history/history_fixture.hpp"
#include "driver/tests/turn/turn_test_support.hpp"

namespace bridlewick {
namespace {

using testing_history::HistoryFixture;
using SessionStoreTest = HistoryFixture;

EnvLookup env_of(std::optional<std::string> state, std::optional<std::string> home) {
  return [=](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "XDG_STATE_HOME") return state;
    if (std::string(name) == "HOME") return home;
    return std::nullopt;
  };
}

TEST(SessionStoreDir, ResolvesFromOverrideOrEnvironment) {
  EXPECT_EQ(sessions_dir(std::nullopt, env_of("/tmp/st", "/home/u")),
            "/tmp/st/bridlewick/sessions");
  EXPECT_EQ(sessions_dir(std::nullopt, env_of("", "/home/u")),
            "/home/u/.local/state/bridlewick/sessions");
  EXPECT_EQ(sessions_dir(std::nullopt, env_of(std::nullopt, "")), std::nullopt);
  EXPECT_EQ(sessions_dir(std::filesystem::path(), env_of("/tmp/st", std::nullopt)),
            "/tmp/st/bridlewick/sessions");
  EXPECT_EQ(sessions_dir(std::filesystem::path("/mine"), env_of("/tmp/st", std::nullopt)), "/mine");
}

// A project's folder is its path's readable tail and a digest of the whole path, so paths whose
// slugs coincide never share it; names with one slug share a file, as they share the session,
// and a long name keeps a file name that fits with its lock and its temporary file.
TEST(SessionStorePath, NoOtherProjectOrNameSharesARecordsFile) {
  for (const char* name : {"My Task", "my_task", "my-task"}) {
    EXPECT_EQ(session_record_path("/s", "/work/p", name).value().filename(), "my-task.json")
        << name;
  }
  const std::string folder = session_project_folder("/work/p").value();
  EXPECT_TRUE(folder.starts_with("work-p@")) << folder;
  EXPECT_EQ(folder.size(), std::string("work-p@").size() + 32) << folder;
  EXPECT_EQ(session_record_path("/s", "/work/p", "x").value(),
            std::filesystem::path("/s") / folder / "x.json");
  EXPECT_EQ(session_lock_path(session_record_path("/s", "/work/p", "x").value()).filename(),
            "x.lock");
  const std::pair<const char*, const char*> coinciding[] = {
      {"/work/a/b", "/work/a-b"}, {"/p/my app", "/p/my-app"}, {"/w/x1/w", "/w/x1-w"}};
  for (const auto& [one, other] : coinciding) {
    EXPECT_EQ(project_slug(one), project_slug(other));
    EXPECT_NE(session_record_path("/s", one, "x").value(),
              session_record_path("/s", other, "x").value())
        << one;
  }
  EXPECT_EQ(session_record_path("/s", "/work", "../../etc/passwd").value().filename(),
            "etc-passwd.json");
  EXPECT_EQ(session_record_path("/s", "/", "x").value().parent_path().parent_path(), "/s");
  const std::string deep = "/" + std::string(300, 'd') + "/" + std::string(250, 'e');
  EXPECT_EQ(session_project_folder(deep).value().size(), 64u + 1 + 32);

  const std::string long_a = std::string(220, 'a');
  const std::string long_b = std::string(219, 'a') + "b";
  const std::string stem = session_file_stem(long_a).value();
  EXPECT_EQ(stem.size(), 160u + 1 + 32);
  EXPECT_NE(stem, session_file_stem(long_b).value());
  EXPECT_EQ(session_file_stem(std::string(kSessionFileStemMax, 'a')).value(),
            std::string(kSessionFileStemMax, 'a'));
  // The longest of the files a session makes: the temporary record, "<stem>.json.<pid>.<n>.tmp".
  const std::size_t longest = kSessionFileStemMax + std::string(".json.4194304.").size() + 20 + 4;
  EXPECT_LE(longest, 255u);
}

TEST_F(SessionStoreTest, WritesAndReadsRecords) {
  const mode_t old_umask = ::umask(0);
  const auto path = session_record_path(root / "sessions", work, "My Task").value();
  ASSERT_TRUE(write_session_record(path, work, "codex:fast", "My Task", "tok-1", std::nullopt));
  ::umask(old_umask);

  auto record = read_session_record(path);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->schema_version, "0.2");
  EXPECT_EQ(record->name, "my-task");
  EXPECT_EQ(record->project, work.string());
  EXPECT_EQ(record->harness, "codex:fast");
  EXPECT_EQ(record->token, "tok-1");
  EXPECT_EQ(record->created, record->updated);
  EXPECT_EQ(record->created.size(), 20u);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_EQ(mode_of(root / "sessions"), 0700u);
  EXPECT_EQ(read_text(path), serialize_session_record(*record));
  EXPECT_TRUE(read_text(path).starts_with("{\n  \"schema_version\": \"0.2\",\n  \"name\": "));
  EXPECT_TRUE(read_text(path).ends_with("\n}\n"));

  EXPECT_FALSE(record->usage_totals);
  // The name as given, after the totals: the slug alone cannot tell which name a record is for.
  EXPECT_EQ(record->session_name, "My Task");
  EXPECT_TRUE(read_text(path).ends_with(
      "\"usage_totals\": null,\n  \"session_name\": \"My Task\"\n}\n"));

  SessionRecord older = *record;
  older.created = "2020-01-01T00:00:00Z";
  const Usage totals{.input_tokens = 400, .output_tokens = 40, .cost_usd = 0.5};
  ASSERT_TRUE(write_session_record(path, work, "codex:fast", "my task", "tok-2", older, totals));
  auto renewed = read_session_record(path);
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->created, "2020-01-01T00:00:00Z");
  EXPECT_EQ(renewed->token, "tok-2");
  EXPECT_EQ(renewed->usage_totals, totals);
  EXPECT_NE(
      read_text(path).find(
          "\"usage_totals\": {\"input_tokens\":400,\"output_tokens\":40,\"cache_read_tokens\":"
          "null,\"cache_write_tokens\":null,\"cost_usd\":0.5},\n  \"session_name\": \"my task\"\n}\n"),
      std::string::npos)
      << read_text(path);

  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"my-task.json"});
}

TEST_F(SessionStoreTest, ReadingTreatsEveryBrokenRecordAsNone) {
  const std::string good =
      R"({"schema_version":"0.1","name":"n","project":"/p","harness":"codex","token":"t",)"
      R"("created":"c","updated":"u"})";
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"", false},
      {"[]", false},
      {R"({"schema_version":"0.2","name":"n","project":"/p","harness":"codex","created":"c","updated":"u"})",
       false},
      {R"({"schema_version":"0.2","name":"n","project":"/p","harness":"nope","token":"t","created":"c","updated":"u"})",
       false},
      {R"({"schema_version":"0.2","name":"n","project":"/p","harness":"codex:b d","token":"t","created":"c","updated":"u"})",
       false},
      {good + " {}", false},
      {good.substr(0, good.size() - 1) + R"(,"name":"again"})", false},
      {good.substr(0, good.size() - 1) + R"(,"token":7})", false},
      {good, true},
      {good.substr(0, good.size() - 1) + R"(,"note":"x"})", true},
      {good.substr(0, good.size() - 1) + R"(,"usage_totals":null})", true},
      {good.substr(0, good.size() - 1) + R"(,"usage_totals":{"input_tokens":4}})", true},
      {good.substr(0, good.size() - 1) + R"(,"usage_totals":"many"})", false},
      {R"(["0.2","n","/p","codex","t","c","u",{"cost_usd":0.5}])", true},
      {R"(["0.2","n","/p","claude-code:work","t","c","u"])", true},
      {R"(["0.2","n","/p","codex","t","c","u",null,"N"])", true},
      {R"(["0.2","n","/p","codex","t","c","u",null,7])", false},
      {good.substr(0, good.size() - 1) + R"(,"session_name":"N"})", true},
      {good.substr(0, good.size() - 1) + R"(,"session_name":null})", true},
      {good.substr(0, good.size() - 1) + R"(,"session_name":["N"]})", false},
      {R"(["0.2","n","/p","claude-code:work","t","c"])", false},
      {"\n  " + good + "\n\n", true},
      {good.substr(0, good.size() - 1) + R"(,"opened_on":"server"})", true},
      {good.substr(0, good.size() - 1) + R"(,"opened_on":"headless"})", true},
      {good.substr(0, good.size() - 1) + R"(,"opened_on":"cloud"})", false},
      {good.substr(0, good.size() - 1) + R"(,"opened_on":true})", false},
      {R"(["0.2","n","/p","opencode","t","c","u",null,null,"server"])", true},
      {R"(["0.2","n","/p","opencode","t","c","u",null,"N","cloud"])", false},
  };
  for (const auto& c : cases) {
    write_text(root / "r.json", c.text);
    EXPECT_EQ(read_session_record(root / "r.json").has_value(), c.ok) << c.text;
  }
  EXPECT_FALSE(read_session_record(root / "missing.json"));
  EXPECT_FALSE(read_session_record(root));
  write_text(root / "r.json", "\xFF");
  EXPECT_FALSE(read_session_record(root / "r.json"));
}

// Where a session was opened is kept for its whole life: a record written before the origin
// was kept, or by a headless turn, reads as headless; a session the tool's server opened stays
// the server's whatever origin a later write is given.
TEST_F(SessionStoreTest, ASessionKeepsWhereItWasOpened) {
  const auto path = root / "sessions" / "p" / "s.json";
  ASSERT_TRUE(write_session_record(path, root, "opencode", "s", "ses-1", std::nullopt));
  auto headless = read_session_record(path);
  ASSERT_TRUE(headless);
  EXPECT_EQ(headless->origin, SessionOrigin::headless);
  EXPECT_EQ(read_text(path).find("opened_on"), std::string::npos) << read_text(path);

  ASSERT_TRUE(write_session_record(path, root, "opencode", "s", "ses-1", std::nullopt, std::nullopt,
                                   SessionOrigin::server));
  auto opened = read_session_record(path);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->origin, SessionOrigin::server);
  EXPECT_NE(read_text(path).find("  \"opened_on\": \"server\",\n"), std::string::npos)
      << read_text(path);
  EXPECT_EQ(read_text(path), serialize_session_record(*opened));

  ASSERT_TRUE(write_session_record(path, root, "opencode", "s", "ses-1", opened));
  auto continued = read_session_record(path);
  ASSERT_TRUE(continued);
  EXPECT_EQ(continued->origin, SessionOrigin::server);
}

TEST_F(SessionStoreTest, OnlyARecordOfThisProjectNameAndVersionIsResumed) {
  std::filesystem::create_directories(root / "other");
  const auto path = root / "sessions" / "shared.json";
  const std::string project = work.string();
  ASSERT_TRUE(write_session_record(path, work, "codex", "x", "tok", std::nullopt));
  EXPECT_TRUE(read_resumable_session_record(path, project, slugify("X").value()));
  EXPECT_FALSE(read_resumable_session_record(path, (root / "other").string(), "x"));
  EXPECT_FALSE(read_resumable_session_record(path, project, "y"));

  auto record = *read_session_record(path);
  record.schema_version = "0.1";
  write_text(path, serialize_session_record(record));
  EXPECT_TRUE(read_session_record(path));
  EXPECT_FALSE(read_resumable_session_record(path, project, "x"));
}

// Every name of a session's files that holds a digest says why when the digest fails, whether it
// is the name's slug or the project's folder; a record whose name cannot take its slug is not
// written at all, so nothing half-named is left in the store.
TEST_F(SessionStoreTest, ANameWhoseDigestFailsIsAnErrorAndNothingIsWritten) {
  const std::string beyond = "\xD1\x82\xD0\xB5\xD1\x81\xD1\x82";  // "тест"
  const std::string why = "the SHA-256 digest failed: libcrypto is out of memory";
  const std::filesystem::path store = root / "sessions";
  const struct {
    const char* what;
    std::string failing;  // the bytes whose digest fails
    std::string name;
    bool earlier_fails;  // the earlier slug's record lives in the project's folder too
  } rows[] = {
      {"the name's slug", "\xD1\x82", beyond, false},
      {"the project's folder", work.string(), beyond, true},
      {"the project's folder, for a name of ASCII", work.string(), "beta", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ::setenv("TESSALOOM_TEST_FAIL_DIGEST", row.failing.c_str(), 1);
    const auto files = session_files(store, work, row.name);
    const auto earlier = find_earlier_slug_record(store, work, work, row.name);
    const std::filesystem::path record = root / "written" / row.what / "r.json";
    const auto written = write_session_record(record, work, "codex", row.name, "tok", std::nullopt);
    ::unsetenv("TESSALOOM_TEST_FAIL_DIGEST");
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error(), why);
    EXPECT_EQ(!earlier, row.earlier_fails);
    if (!earlier) {
      EXPECT_EQ(earlier.error(), why);
    }
    // The record's own slug is taken after its path was made, so only a name's slug can fail it.
    EXPECT_EQ(!written, row.failing != work.string());
    if (!written) {
      EXPECT_EQ(written.error().text, why);
    }
    EXPECT_EQ(std::filesystem::exists(record.parent_path()), written.has_value())
        << "a record was written under a failed name";
  }
  // A turn whose files were named before it ran is kept with that slug, whatever a digest taken
  // after it would do: the turn was paid for.
  const auto named = session_files(store, work, beyond);
  ASSERT_TRUE(named.has_value()) << named.error();
  ::setenv("TESSALOOM_TEST_FAIL_DIGEST", "\xD1\x82", 1);
  const auto kept = write_session_record(*named, work, "codex", beyond, "tok", std::nullopt,
                                         std::nullopt, SessionOrigin::headless);
  ::unsetenv("TESSALOOM_TEST_FAIL_DIGEST");
  ASSERT_TRUE(kept.has_value()) << kept.error().text;
  const auto record = read_session_record(named->record);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->name, named->slug);
}

// A record of the older layout (a folder named by the slug of the path as given) is found while
// the project has none of its own, and used only when its `project` resolves to this project: a
// relative one, or another project's under a coinciding slug, is never resumed. Once the project
// has a record of its own, that one alone counts.
TEST_F(SessionStoreTest, ARecordOfTheOlderLayoutIsUsedOnlyForItsOwnProject) {
  const auto store = root / "sessions";
  const auto project = std::filesystem::canonical(work);
  std::filesystem::create_directories(root / "a" / "b");
  std::filesystem::create_directories(root / "a-b");
  std::filesystem::create_directory_symlink(work, root / "link");
  // A lookup that went through and found no record to resume.
  const auto none_found = [](const auto& found) {
    return found.has_value() && !found->has_value();
  };
  const auto legacy_of = [&](const std::filesystem::path& dir) {
    return *legacy_session_record_path(store, dir.string(), "beta");
  };
  const auto write_legacy = [&](const std::filesystem::path& file, const std::string& recorded) {
    SessionRecord record{"0.2",
                         "beta",
                         recorded,
                         "codex",
                         "tok-old",
                         "2020-01-01T00:00:00Z",
                         "2020-01-01T00:00:00Z"};
    std::filesystem::create_directories(file.parent_path());
    write_text(file, serialize_session_record(record));
  };

  write_legacy(legacy_of(project), project.string());
  auto found =
      find_session_record(store, project, project, session_files(store, project, "beta").value());
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->record.token, "tok-old");
  EXPECT_EQ((*found)->file, legacy_of(project));

  // Kept under the slug of the spelling the run was given, and naming the project through a link.
  std::filesystem::remove_all(store);
  write_legacy(legacy_of(root / "link"), (root / "link").string());
  found = find_session_record(store, project, root / "link",
                              session_files(store, project, "beta").value());
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->file, legacy_of(root / "link"));

  // A relative project, and another project whose slug coincides, are not this one.
  std::filesystem::remove_all(store);
  write_legacy(legacy_of(project), "../work");
  EXPECT_TRUE(none_found(
      find_session_record(store, project, project, session_files(store, project, "beta").value())));
  const auto a_b = std::filesystem::canonical(root / "a" / "b");
  write_legacy(legacy_of(a_b), std::filesystem::canonical(root / "a-b").string());
  EXPECT_TRUE(
      none_found(find_session_record(store, a_b, a_b, session_files(store, a_b, "beta").value())));

  // The project's own record, even one that cannot be resumed, hides the older one.
  std::filesystem::remove_all(store);
  write_legacy(legacy_of(project), project.string());
  const auto current = session_record_path(store, project, "beta").value();
  ASSERT_TRUE(write_session_record(current, project, "codex", "beta", "tok-new", std::nullopt));
  found =
      find_session_record(store, project, project, session_files(store, project, "beta").value());
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->record.token, "tok-new");
  // One that cannot be read at all is never taken for none: its conversation would be lost.
  write_text(current, "{");
  found =
      find_session_record(store, project, project, session_files(store, project, "beta").value());
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().file, current);
}

// A turn holds its session: a second holder is refused, naming the turn that holds it and its
// command, until the first lets go; a lock that cannot be made refuses the turn before it runs.
TEST_F(SessionStoreTest, ASessionIsHeldByOneTurnAtATime) {
  const auto lock_file =
      session_lock_path(session_record_path(root / "sessions", work, "beta").value());
  auto first = hold_session(lock_file, "beta", std::chrono::seconds(0));
  ASSERT_TRUE(first) << fmt_driver_error(first.error());
  EXPECT_EQ(mode_of(lock_file), 0600u);
  EXPECT_EQ(mode_of(lock_file.parent_path()), 0700u);
  const std::string own_command = base::read_process_command(::getpid());
  ASSERT_FALSE(own_command.empty());

  auto second = hold_session(lock_file, "beta", std::chrono::seconds(0));
  ASSERT_FALSE(second);
  const std::string busy = fmt_driver_error(second.error());
  const std::string holder = "session `beta` is in use: the turn of process " +
                             std::to_string(::getpid()) + " (`" + own_command +
                             "`), running since ";
  EXPECT_EQ(busy.substr(0, holder.size()), holder) << busy;
  EXPECT_TRUE(busy.ends_with("Z holds it (lock `" + lock_file.string() +
                             "`). A named session takes one turn at a time: let that turn end, "
                             "give --session-wait SECONDS to wait for it, or use a different "
                             "--session name"))
      << busy;

  // A line that names no holder: the kernel's table of locks still does.
  write_text(lock_file, "not a holder's line");
  second = hold_session(lock_file, "beta", std::chrono::seconds(0));
  ASSERT_FALSE(second);
  EXPECT_TRUE(fmt_driver_error(second.error())
                  .starts_with("session `beta` is in use: process " + std::to_string(::getpid()) +
                               " (`" + own_command + "`) holds it"))
      << fmt_driver_error(second.error());

  *first = SessionLock();
  EXPECT_TRUE(hold_session(lock_file, "beta", std::chrono::seconds(0)));
  // A holder that let go leaves no line: the file never names a holder that is gone.
  EXPECT_EQ(read_text(lock_file), "");

  write_text(root / "plain", "a file where the store would be");
  auto unwritable =
      hold_session(root / "plain" / "p@x" / "beta.lock", "beta", std::chrono::seconds(0));
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(fmt_driver_error(unwritable.error()),
            "session `beta` cannot be kept: cannot create `" + (root / "plain" / "p@x").string() +
                "`: File exists (os error 17) (give --session-dir a folder you can write)");
}

// The lock file names only the turn that holds the session: a line left by a holder that ended
// (killed before it could empty it) is not taken for the process that holds the lock now, which
// has not written its own yet and is named from the kernel's table of locks.
TEST_F(SessionStoreTest, TheLockNamesOnlyTheTurnThatHoldsIt) {
  const auto lock_file =
      session_lock_path(session_record_path(root / "sessions", work, "beta").value());
  ASSERT_TRUE(hold_session(lock_file, "beta", std::chrono::seconds(0)));  // made, then let go
  auto ended = base::ChildProcess::spawn(base::ChildSpec{.program = "/bin/true"});
  ASSERT_TRUE(ended);
  const pid_t gone = ended->pid();
  ASSERT_TRUE(ended->wait());
  const struct {
    std::string line;
  } stale[] = {{std::to_string(gone) + " 2026-05-02T10:11:12Z\n"},
               {std::to_string(gone) + " 2026-05-02T10:11:12Z 4242\n"}};
  for (const auto& c : stale) {
    write_text(lock_file, c.line);
    auto fd = base::open_lock_file(lock_file);
    ASSERT_TRUE(fd);
    auto now_held = base::FileLock::try_lock(std::move(*fd));
    ASSERT_TRUE(now_held);
    auto refused = hold_session(lock_file, "beta", std::chrono::seconds(0));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(
        fmt_driver_error(refused.error())
            .starts_with("session `beta` is in use: process " + std::to_string(::getpid()) + " (`"))
        << c.line << fmt_driver_error(refused.error());
  }
}

// The holder's line in each form a driver wrote it, read back strictly: the oldest two forms, one
// between turns, one naming the turn that runs (with its token, or none), and one naming the
// latest turn with its tool's group and its state.
TEST(SessionHolderLine, EachFormReadsBackAndNothingElseIs) {
  const std::string earlier_boot = "0d5e3c8a-41b7-4f0e-9a3c-6b2d1e7f8a90";
  const base::InodeId token{64768, 10953076};
  const struct {
    std::string line;
    std::optional<SessionHolder> holder;
  } cases[] = {
      {"4242 2026-05-02T10:11:12Z\n", SessionHolder{4242, "2026-05-02T10:11:12Z", {}, {}}},
      {"4242 2026-05-02T10:11:12Z 77\n", SessionHolder{4242, "2026-05-02T10:11:12Z", 77, {}}},
      {"4242 2026-05-02T10:11:12Z 77 4242.77/3 64768:10953076\n",
       SessionHolder{4242, "2026-05-02T10:11:12Z", 77, TurnTie{"4242.77/3", token}}},
      {"4242 2026-05-02T10:11:12Z 77 1.5/2/4242.77/3 -\n",
       SessionHolder{4242, "2026-05-02T10:11:12Z", 77, TurnTie{"1.5/2/4242.77/3", {}}}},
      {"4242 2026-05-02T10:11:12Z 77 4242.77/3 64768:10953076 4300.90 running\n",
       SessionHolder{4242, "2026-05-02T10:11:12Z", 77,
                     TurnTie{"4242.77/3", token, base::RecordedGroup{{4300, 90}, {}, {}, false}},
                     HolderTurnState::running}},
      {"4242 2026-05-02T10:11:12Z 77 4242.77/3 - 4300.90 ok\n",
       SessionHolder{4242, "2026-05-02T10:11:12Z", 77,
                     TurnTie{"4242.77/3", {}, base::RecordedGroup{{4300, 90}, {}, {}, false}},
                     HolderTurnState::ok}},
      {"4242 2026-05-02T10:11:12Z 77 4242.77/3 - 4300.90.4200.120 running\n",
       SessionHolder{4242, "2026-05-02T10:11:12Z", 77,
                     TurnTie{"4242.77/3", {}, base::RecordedGroup{{4300, 90}, 4200, 120, false}},
                     HolderTurnState::running}},
      {"4242 2026-05-02T10:11:12Z 77 4242.77/3 - 4300.90.4200.130.over failed\n",
       SessionHolder{4242, "2026-05-02T10:11:12Z", 77,
                     TurnTie{"4242.77/3", {}, base::RecordedGroup{{4300, 90}, 4200, 130, true}},
                     HolderTurnState::failed}},
      {"4242 2026-05-02T10:11:12Z 77 4242.77/3 - 4300.90.4200.120@" + earlier_boot +
           " running\n",
       SessionHolder{4242, "2026-05-02T10:11:12Z", 77,
                     TurnTie{"4242.77/3", {},
                             base::RecordedGroup{{4300, 90}, 4200, 120, false, earlier_boot}},
                     HolderTurnState::running}},
      {"4242 2026-05-02T10:11:12Z 77 4242.77/3 - 4300.90.4200.130.over@" + earlier_boot +
           " ok\n",
       SessionHolder{4242, "2026-05-02T10:11:12Z", 77,
                     TurnTie{"4242.77/3", {},
                             base::RecordedGroup{{4300, 90}, 4200, 130, true, earlier_boot}},
                     HolderTurnState::ok}},
      {"4242 2026-05-02T10:11:12Z 77 4242.77/3 - 4300.90.4200.120@ running\n", std::nullopt},
      {"4242 2026-05-02T10:11:12Z 77 4242.77/3 - 4300.90.4200 failed\n", std::nullopt},
      {"4242 2026-05-02T10:11:12Z 77 4242.77/3 64768:10953076 - failed\n",
       SessionHolder{4242, "2026-05-02T10:11:12Z", 77, TurnTie{"4242.77/3", token, {}},
                     HolderTurnState::failed}},
      {"4242 2026-05-02T10:11:12Z 77 4242.77/3 - 4300.90 done\n", std::nullopt},
      {"4242 2026-05-02T10:11:12Z 77 4242.77/3 - 4300 ok\n", std::nullopt},
      {"4242 2026-05-02T10:11:12Z 77 4242.77/3 - 0.90 ok\n", std::nullopt},
      {"4242 2026-05-02T10:11:12Z 77 4242.77/3 - 4300.90\n", std::nullopt},
      {"4242 2026-05-02T10:11:12Z 77 4242.77/3\n", std::nullopt},  // a turn without its token
      {"4242 2026-05-02T10:11:12Z 77 4242.77/$(x) -\n", std::nullopt},
      {"4242 2026-05-02T10:11:12Z 77 4242.77/3 10953076\n", std::nullopt},
      {"4242  2026-05-02T10:11:12Z\n", std::nullopt},
      {"0 2026-05-02T10:11:12Z\n", std::nullopt},
      {"4242 yesterday\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_session_holder(c.line), c.holder) << c.line;
    if (c.holder) {
      EXPECT_EQ(session_holder_line(*c.holder), c.line);
    }
  }
}

// A holder killed outright left its line naming its turn: before the next turn takes the
// session, every process of that turn still running is ended, whether it kept the turn's mark or
// only its token (its environment cleared), and said so; a process an earlier turn of the same
// driver left running on purpose is not that turn's and goes on.
TEST_F(SessionStoreTest, WhatAKilledHoldersTurnLeftIsEndedFirst) {
  const auto lock_file =
      session_lock_path(session_record_path(root / "sessions", work, "beta").value());
  ASSERT_TRUE(hold_session(lock_file, "beta", std::chrono::seconds(0)));
  auto ended = base::ChildProcess::spawn(base::ChildSpec{.program = "/bin/true"});
  ASSERT_TRUE(ended);
  const pid_t gone = ended->pid();
  ASSERT_TRUE(ended->wait());
  const std::string scope = std::to_string(gone) + ".1";
  auto token = base::make_process_token("killed");
  ASSERT_TRUE(token);
  const base::testing::TempDir dir;
  const base::testing::GateFile ready_marked(dir.path() / "marked");
  const base::testing::GateFile ready_cleared(dir.path() / "cleared");
  const base::testing::GateFile ready_kept(dir.path() / "kept");
  const int fd = token->fd.get();
  const auto start = [&](const std::string& mark, const std::string& script, bool keep_token) {
    base::ChildSpec spec{.program = "/bin/sh", .args = {"-c", script}};
    spec.stdout_mode = spec.stderr_mode = base::ChildStdio::null;
    spec.env_add = {{std::string(kTurnMarkVar), mark}};
    if (keep_token) spec.pre_exec.push_back([fd] { return base::keep_across_exec(fd); });
    auto child = base::ChildProcess::spawn(spec);
    EXPECT_TRUE(child);
    return std::move(*child);
  };
  base::ChildProcess marked =
      start(scope + "/3", ready_marked.shell_open() + "exec sleep 300", false);
  base::ChildProcess cleared =
      start("", ready_cleared.shell_open() + "exec env -i /bin/sleep 301", true);
  base::ChildProcess kept = start(scope + "/2", ready_kept.shell_open() + "exec sleep 302", false);
  ASSERT_TRUE(base::testing::eventually([&] {
    return ready_marked.opened() && ready_cleared.opened() && ready_kept.opened() &&
           base::read_process_command(cleared.pid()) == "/bin/sleep 301" &&
           base::read_process_command(marked.pid()) == "sleep 300";
  }));
  write_text(lock_file, session_holder_line(SessionHolder{gone, "2026-05-02T10:11:12Z", 1,
                                                          TurnTie{scope + "/3", token->id}}));
  std::vector<std::string> said;
  auto held = hold_session(lock_file, "beta", std::chrono::seconds(0), {},
                           [&](const std::string& line) { said.push_back(line); });
  ASSERT_TRUE(held) << fmt_driver_error(held.error());
  EXPECT_TRUE(testing::process_ended(marked.pid()));
  EXPECT_TRUE(testing::process_ended(cleared.pid()));
  EXPECT_TRUE(base::process_alive(kept.pid()));
  const pid_t first = std::min(marked.pid(), cleared.pid());
  const auto command = [&](pid_t pid) {
    return pid == marked.pid() ? std::string("sleep 300") : std::string("/bin/sleep 301");
  };
  const pid_t second = std::max(marked.pid(), cleared.pid());
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0], fmt::format("bridlewick: warning: session `beta`: the turn of process {} "
                                 "(holding it since 2026-05-02T10:11:12Z) ended without letting "
                                 "go of it, so the 2 processes it left running were ended before "
                                 "this turn: {} (`{}`), {} (`{}`)",
                                 gone, first, command(first), second, command(second)));
  // The line is the new holder's now.
  const auto line = parse_session_holder(read_text(lock_file));
  ASSERT_TRUE(line);
  EXPECT_EQ(line->pid, ::getpid());
  EXPECT_FALSE(line->turn);
}

// What a killed holder's turn left may, as it is ended, start another that leaves its group (a
// trap on SIGTERM that forks with `setsid`): that one carries the turn's mark too, and is ended
// before the next turn as well, and named with the rest.
TEST_F(SessionStoreTest, WhatAKilledHoldersLeftoverStartsAsItIsEndedIsEndedToo) {
  const auto lock_file =
      session_lock_path(session_record_path(root / "sessions", work, "beta").value());
  auto ended = base::ChildProcess::spawn(base::ChildSpec{.program = "/bin/true"});
  ASSERT_TRUE(ended);
  const pid_t gone = ended->pid();
  ASSERT_TRUE(ended->wait());
  const std::string mark = std::to_string(gone) + ".1/3";
  const base::testing::TempDir dir;
  const base::testing::GateFile ready(dir.path() / "ready");
  const std::string late = (dir.path() / "late").string();
  // Held as a driver's every turn holds it: the mark alone reads as none for the moment a process
  // spends in its exec, and the late one execs as the dead turn's processes are looked at again.
  auto token = base::make_process_token("killed");
  ASSERT_TRUE(token);
  const int fd = token->fd.get();
  base::ChildSpec spec{.program = "/bin/sh",
                       .args = {"-c", "trap 'setsid sleep 303 </dev/null >/dev/null 2>&1 & "
                                      "echo $! > " + late + ".t; mv " + late + ".t " + late +
                                      "; exit 0' TERM; " + ready.shell_open() +
                                      "while :; do sleep 0.01; done"}};
  spec.stdout_mode = spec.stderr_mode = base::ChildStdio::null;
  spec.env_add = {{std::string(kTurnMarkVar), mark}};
  spec.pre_exec.push_back([fd] { return base::keep_across_exec(fd); });
  auto helper = base::ChildProcess::spawn(spec);
  ASSERT_TRUE(helper);
  ASSERT_TRUE(base::testing::eventually([&] { return ready.opened(); }));
  write_text(lock_file, session_holder_line(SessionHolder{gone, "2026-05-02T10:11:12Z", 1,
                                                          TurnTie{mark, token->id}}));
  std::vector<std::string> said;
  auto held = hold_session(lock_file, "beta", std::chrono::seconds(0), {},
                           [&](const std::string& line) { said.push_back(line); });
  ASSERT_TRUE(held) << fmt_driver_error(held.error());
  // The trap ran within the grace its SIGTERM gave it (5 s): its file is written by now.
  const auto started = testing::read_pids(late, 1);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(testing::process_ended(started.front()));
  ASSERT_EQ(said.size(), 1u);
  // Named as it was read, `setsid sleep 303` until its program ran.
  EXPECT_NE(said[0].find(fmt::format(" {} (`", started.front())), std::string::npos) << said[0];
  if (!testing::process_ended(started.front())) ::kill(started.front(), SIGKILL);
}

// The holder's line names the latest turn from its start until the driver lets go: running, then
// with its tool's group, then how it ended, which stays between turns.
TEST_F(SessionStoreTest, TheHoldersLineKeepsItsLatestTurnAndHowItEnded) {
  const auto lock_file =
      session_lock_path(session_record_path(root / "sessions", work, "beta").value());
  auto held = hold_session(lock_file, "beta", std::chrono::seconds(0));
  ASSERT_TRUE(held);
  EXPECT_FALSE(parse_session_holder(read_text(lock_file))->turn);
  const TurnTie tie{own_driver_mark_scope() + "/1", base::InodeId{1, 2}, std::nullopt};
  held->turn_starting(tie);
  TurnTie running = tie;
  running.group = base::RecordedGroup{{4300, 90}, 4200, 100, false};
  held->turn_starting(running);
  for (const auto& [ending, state] :
       {std::pair{TurnOutcome::ok, HolderTurnState::ok},
        std::pair{TurnOutcome::not_ok, HolderTurnState::failed}}) {
    const auto during = parse_session_holder(read_text(lock_file));
    ASSERT_TRUE(during);
    EXPECT_EQ(during->turn, running);
    held->turn_over(ending);
    const auto after = parse_session_holder(read_text(lock_file));
    ASSERT_TRUE(after);
    TurnTie over = running;
    over.group->over = true;
    EXPECT_EQ(after->turn, over);
    EXPECT_EQ(after->turn_state, state);
    held->turn_starting(running);
    EXPECT_EQ(parse_session_holder(read_text(lock_file))->turn_state, HolderTurnState::running);
  }
}

// While its turn is looked at, the line says until when the tool's group was seen the tool's: a
// driver killed then leaves that moment for its successor. Once the leader no longer holds its
// number, the moment stays where it was.
TEST_F(SessionStoreTest, TheHoldersLineSaysUntilWhenItsToolsGroupWasSeen) {
  const auto lock_file =
      session_lock_path(session_record_path(root / "sessions", work, "beta").value());
  auto held = hold_session(lock_file, "beta", std::chrono::seconds(0));
  ASSERT_TRUE(held);
  const base::FoundProcess self = base::this_process();
  TurnTie gone{own_driver_mark_scope() + "/1", {},
               base::RecordedGroup{{self.pid, self.start_time + 1}, ::getsid(0), 1, false}};
  held->turn_starting(gone);
  held->turn_tick();
  EXPECT_EQ(parse_session_holder(read_text(lock_file))->turn->group->seen, 1u);

  TurnTie live = gone;
  live.group->leader = self;
  held->turn_starting(live);
  held->turn_tick();
  const auto seen = parse_session_holder(read_text(lock_file));
  ASSERT_TRUE(seen && seen->turn && seen->turn->group && seen->turn->group->seen);
  EXPECT_GT(*seen->turn->group->seen, 1u);
  EXPECT_FALSE(seen->turn->group->over);
}

// A holder killed outright after its latest turn: a member of that turn's tool group that cleared
// its environment and closed its descriptors is ended when the turn was running or failed and the
// group proves itself the tool's (the member started while the line still saw it so), and left
// alone when the turn ended ok (a driver killed between turns). A group of the recorded number
// whose members all started after a turn was over is a later group, standing in here for the
// kernel's reuse: left alone, and nothing said; so is the group of a line written before a
// reboot, whatever its times. A line of the older form proves nothing of a group whose leader is
// gone: what is in it is left running and named.
TEST_F(SessionStoreTest, AKilledHoldersGroupIsEndedOnlyWhenItProvesItself) {
  const auto lock_file =
      session_lock_path(session_record_path(root / "sessions", work, "beta").value());
  ASSERT_TRUE(hold_session(lock_file, "beta", std::chrono::seconds(0)));
  enum class Record { seen_after, over_before, older_form, earlier_boot };
  enum class Expect { ended, left_silently, left_and_named };
  // A line written before a reboot proves nothing of this boot's groups; where the boot cannot be
  // told, it is read as a line without one.
  const Expect after_reboot = base::this_boot_id() ? Expect::left_silently : Expect::ended;
  const struct {
    HolderTurnState state;
    Record record;
    Expect expect;
  } cases[] = {
      {HolderTurnState::running, Record::seen_after, Expect::ended},
      {HolderTurnState::failed, Record::seen_after, Expect::ended},
      {HolderTurnState::ok, Record::seen_after, Expect::left_silently},
      {HolderTurnState::failed, Record::over_before, Expect::left_silently},
      {HolderTurnState::running, Record::older_form, Expect::left_and_named},
      {HolderTurnState::running, Record::earlier_boot, after_reboot},
  };
  for (const auto& c : cases) {
    auto ended = base::ChildProcess::spawn(base::ChildSpec{.program = "/bin/true"});
    ASSERT_TRUE(ended);
    const pid_t gone = ended->pid();
    ASSERT_TRUE(ended->wait());
    const base::testing::TempDir dir;
    const auto pid_file = dir.path() / "helper";
    const auto before = base::boot_ticks_now();
    ASSERT_TRUE(before);
    // The tool starts its helper in its own group, the helper unmarked and holding nothing of
    // the turn, and the tool ends as a killed driver's tool does.
    base::ChildSpec spec{
        .program = "/bin/sh",
        .args = {"-c", "env -i /bin/sleep 305 </dev/null >/dev/null 2>&1 & echo $! > '" +
                           pid_file.string() + ".t' && mv '" + pid_file.string() + ".t' '" +
                           pid_file.string() + "'"}};
    spec.stdout_mode = spec.stderr_mode = base::ChildStdio::null;
    auto tool = base::ChildProcess::spawn(spec);
    ASSERT_TRUE(tool);
    const auto started = base::record_started_group(tool->pid());
    ASSERT_TRUE(started);
    ASSERT_TRUE(tool->wait());
    ASSERT_TRUE(base::testing::eventually([&] { return std::filesystem::exists(pid_file); }));
    const pid_t helper = std::stoi(read_text(pid_file));
    ASSERT_TRUE(base::testing::eventually(
        [&] { return base::read_process_command(helper) == "/bin/sleep 305"; }));
    base::RecordedGroup group = *started;
    switch (c.record) {
      case Record::seen_after:
        group.seen = base::boot_ticks_now();
        group.over = c.state != HolderTurnState::running;
        break;
      case Record::over_before:
        group.leader.start_time = *before > 1 ? *before - 1 : 0;
        group.seen = group.leader.start_time;
        group.over = true;
        break;
      case Record::older_form:
        group.session.reset();
        group.seen.reset();
        break;
      case Record::earlier_boot:
        group.seen = base::boot_ticks_now();
        group.boot = "0d5e3c8a-41b7-4f0e-9a3c-6b2d1e7f8a90";
        break;
    }
    const std::string scope = std::to_string(gone) + ".1";
    write_text(lock_file, session_holder_line(SessionHolder{
                              gone, "2026-05-02T10:11:12Z", 1,
                              TurnTie{scope + "/3", {}, group}, c.state}));
    std::vector<std::string> said;
    auto held = hold_session(lock_file, "beta", std::chrono::seconds(0), {},
                             [&](const std::string& line) { said.push_back(line); });
    ASSERT_TRUE(held) << fmt_driver_error(held.error());
    if (c.expect == Expect::ended) {
      EXPECT_TRUE(testing::process_ended(helper));
      ASSERT_EQ(said.size(), 1u);
      EXPECT_NE(said[0].find(fmt::format("ended before this turn: {} (`/bin/sleep 305`)", helper)),
                std::string::npos)
          << said[0];
    } else {
      EXPECT_TRUE(base::process_alive(helper));
      if (c.expect == Expect::left_silently) {
        EXPECT_TRUE(said.empty()) << said.front();
      } else {
        ASSERT_EQ(said.size(), 1u);
        EXPECT_NE(said[0].find(fmt::format(
                      "; 1 process in its tool's process group was left running, as nothing "
                      "tells that group from a later one of the same number: {} "
                      "(`/bin/sleep 305`)",
                      helper)),
                  std::string::npos)
            << said[0];
      }
      (void)base::end_processes({{helper, base::read_process_start_time(helper).value_or(0)}},
                                std::chrono::milliseconds(100));
    }
  }
}

// A wait for a held session ends as soon as the run is stopped, however long it was to last.
TEST_F(SessionStoreTest, AWaitForASessionEndsWhenTheRunIsStopped) {
  const auto lock_file =
      session_lock_path(session_record_path(root / "sessions", work, "beta").value());
  auto first = hold_session(lock_file, "beta", std::chrono::seconds(0));
  ASSERT_TRUE(first);
  auto stopped = hold_session(lock_file, "beta", std::chrono::hours(1), [] { return true; });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(fmt_driver_error(stopped.error()),
            "session `beta`: the run was stopped while its turn waited for the session; no turn "
            "was taken");
}

}  // namespace
}  // namespace bridlewick
