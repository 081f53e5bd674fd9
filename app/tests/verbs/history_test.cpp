#include "app/verbs/history.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <limits>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "app/runstore/record_store.hpp"
#include "app/testing/zombie_child.hpp"
#include "app/tests/runstore/runstore_fixture.hpp"
#include "base/fs/file_lock.hpp"
#include "base/json/json.hpp"
#include "base/json/json_writer.hpp"
#include "base/proc/process_info.hpp"

namespace tessaloom {
namespace {

using testing::RunStore;

struct Shown {
  AppResult<std::uint32_t> result;
  std::string out;
};

Shown history(const RunStore& store, HistoryArgs args) {
  std::ostringstream out;
  auto result = history_command(args, store.env(), out);
  return {std::move(result), out.str()};
}

TEST(History, ListsOneLinePerRunNewestFirst) {
  RunStore store;
  EXPECT_EQ(history(store, {}).out, "");
  store.add_run("demo-1-2", 1);
  Record done = store.add_run("other-5-3", 5);
  done.exit_code = 1;
  done.finished_ms = 6;
  done.name = "Other graph";
  ASSERT_TRUE(write_run_record(store.runs() / "other-5-3", done));

  auto all = history(store, {});
  ASSERT_TRUE(all.result);
  EXPECT_EQ(all.out, "other-5-3\t1\tOther graph\ndemo-1-2\trunning\tdemo\n");

  auto one = history(store, {"demo-1-2", std::nullopt});
  EXPECT_EQ(one.out, "demo-1-2\trunning\tdemo\n");

  auto none = history(store, {"Nope \"x\"", std::nullopt});
  ASSERT_FALSE(none.result);
  EXPECT_EQ(fmt_app_error(none.result.error()), "invalid config: no run \"Nope \\\"x\\\"\"");
  RunStore empty;
  EXPECT_FALSE(history(empty, {"demo-1-2", std::nullopt}).result);
}

TEST(History, ShowPrintsTheRecordAsItsFileHoldsIt) {
  RunStore store;
  Record record = store.add_run("demo-1-2", 1);
  record.members["a"] = outcome::Unstartable{"no engine (yet)"};
  record.exit_code = 1;
  ASSERT_TRUE(write_run_record(store.runs() / "demo-1-2", record));

  auto shown = history(store, {std::nullopt, HistoryShow{"demo-1-2"}});
  ASSERT_TRUE(shown.result);
  EXPECT_EQ(shown.out,
            base::testing::read_file_text(store.runs() / "demo-1-2" / "record.json") + "\n");
  EXPECT_NE(shown.out.find("\"a\": \"unstartable (no engine (yet))\""), std::string::npos);

  auto bad = history(store, {std::nullopt, HistoryShow{"Demo"}});
  ASSERT_FALSE(bad.result);
  EXPECT_NE(fmt_app_error(bad.result.error()).find("is not a run id"), std::string::npos);
}

// A run directory whose record cannot be read is still listed, after the readable ones, with
// why; `history RUN` names it too, and `history show` refuses it with the same reason.
TEST(History, ARunWhoseRecordCannotBeReadIsListedAsUnreadable) {
  RunStore store;
  Record done = store.add_run("fine-1-2", 1);
  done.exit_code = 0;
  ASSERT_TRUE(write_run_record(store.runs() / "fine-1-2", done));
  const auto dir_of = [&](const char* id) {
    std::filesystem::create_directories(store.runs() / id);
    return store.runs() / id;
  };
  const std::string whole = base::testing::read_file_text(store.runs() / "fine-1-2" / "record.json");
  base::testing::write_file_text(dir_of("cut-3-4") / "record.json", whole.substr(0, 40));
  base::testing::write_file_text(dir_of("newer-5-6") / "record.json",
                                 R"({"schema_version": 99, "run_id": "newer-5-6"})");
  (void)dir_of("bare-7-8");
  // Not a run: a file, and a name no run id has.
  base::testing::write_file_text(store.runs() / "file-9-9", "x");
  (void)dir_of("Not A Run");

  const auto listed = history(store, {});
  ASSERT_TRUE(listed.result);
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = listed.out.find('\n', at)) != std::string::npos;
       at = end + 1) {
    lines.push_back(listed.out.substr(at, end - at));
  }
  ASSERT_EQ(lines.size(), 4u) << listed.out;
  EXPECT_EQ(lines[0], "fine-1-2\t0\tdemo");
  for (std::size_t i = 1; i < 4; ++i) {
    const char* id = i == 1 ? "bare-7-8" : i == 2 ? "cut-3-4" : "newer-5-6";
    EXPECT_TRUE(lines[i].starts_with(std::string(id) + "\tunreadable\t")) << lines[i];
    EXPECT_GT(lines[i].size(), std::string(id).size() + 12) << "no reason: " << lines[i];
    EXPECT_EQ(lines[i].find('\n'), std::string::npos);
  }
  EXPECT_NE(lines[3].find("99"), std::string::npos) << lines[3];

  const auto one = history(store, {"cut-3-4", std::nullopt});
  ASSERT_TRUE(one.result);
  EXPECT_EQ(one.out, lines[2] + "\n");
  const auto shown = history(store, {std::nullopt, HistoryShow{"cut-3-4"}});
  ASSERT_FALSE(shown.result);
  EXPECT_TRUE(fmt_app_error(shown.result.error()).starts_with("invalid config: no run \"cut-3-4\""));
}

// What a record quotes (a graph's name) reaches the terminal shown: the bidirectional and C1
// controls that JSON may escape are escaped, and the text reads back the same.
TEST(History, ShowEscapesTheControlsATerminalWouldObey) {
  RunStore store;
  Record record = store.add_run("demo-1-2", 1);
  record.name = "safe\u202e)txt.exe\u0085end\x7f";
  record.exit_code = 0;
  ASSERT_TRUE(write_run_record(store.runs() / "demo-1-2", record));
  const auto shown = history(store, {std::nullopt, HistoryShow{"demo-1-2"}});
  ASSERT_TRUE(shown.result);
  EXPECT_NE(shown.out.find(R"("name": "safe\u202e)txt.exe\u0085end\u007f")"), std::string::npos)
      << shown.out;
  EXPECT_EQ(base::Json::parse(shown.out)["name"], record.name);
  // The file keeps the text as written.
  EXPECT_NE(base::testing::read_file_text(store.runs() / "demo-1-2" / "record.json")
                .find("safe\u202e)txt"),
            std::string::npos);
}

// Until a record has an exit code, its owner's lock tells a run that goes on from one that ended
// without finishing its record: held is running, wherever the owner runs, free is abandoned,
// even while the owner's zombie keeps its process id. A record with no owner.lock stays running.
TEST(History, ARunIsRunningWhileItsOwnerHoldsTheLock) {
  RunStore store;
  const std::uint64_t own_start = base::read_process_start_time(::getpid()).value();
  const auto lock_path = [&](const std::string& id) { return store.runs() / id / "owner.lock"; };
  store.add_run("live-1-2", 1);
  store.add_run("unseen-2-3", 2);
  store.add_run("dead-3-4", 3);
  store.add_run("zombie-4-5", 4);
  store.add_run("unjudged-5-6", 5);
  base::testing::write_file_text(lock_path("live-1-2"),
                                 fmt::format("{} {}\n", ::getpid(), own_start));
  // The owner as seen from another pid namespace: its id names no process here.
  base::testing::write_file_text(lock_path("unseen-2-3"),
                                 fmt::format("{} 5\n", std::numeric_limits<pid_t>::max()));
  std::vector<base::FileLock> held;
  for (const std::string id : {"live-1-2", "unseen-2-3"}) {
    auto lock = base::FileLock::try_lock_path(lock_path(id));
    ASSERT_TRUE(lock.has_value());
    held.push_back(std::move(*lock));
  }
  // This very process recorded, its lock free: the lock decides.
  base::testing::write_file_text(lock_path("dead-3-4"),
                                 fmt::format("{} {}\n", ::getpid(), own_start));
  // Killed while it held its lock, not reaped yet.
  testing::ZombieChild zombie(lock_path("zombie-4-5"));
  ASSERT_TRUE(zombie.exited_cleanly());
  base::testing::write_file_text(lock_path("zombie-4-5"), zombie.owner_record());

  EXPECT_EQ(history(store, {}).out,
            "unjudged-5-6\trunning\tdemo\nzombie-4-5\tabandoned\tdemo\ndead-3-4\tabandoned\tdemo\n"
            "unseen-2-3\trunning\tdemo\nlive-1-2\trunning\tdemo\n");

  // The shown record says so where the exit code would stand; everything else is the file's.
  const std::pair<std::string, std::string> shows[] = {{"zombie-4-5", "abandoned"},
                                                       {"unseen-2-3", "running"}};
  for (const auto& [id, status] : shows) {
    SCOPED_TRACE(id);
    auto shown = history(store, {std::nullopt, HistoryShow{id}});
    ASSERT_TRUE(shown.result);
    auto value = base::Json::parse(shown.out);
    EXPECT_EQ(value["status"], status);
    std::vector<std::string> keys;
    for (const auto& [key, ignored] : value.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "run_id", "graph", "name",
                                              "started_ms", "status", "members", "declared_members",
                                              "refs", "events_path"}));
    value.erase("status");
    EXPECT_EQ(base::to_pretty_json(value),
              base::testing::read_file_text(store.runs() / id / "record.json"));
  }
  // Asking left the owners their locks.
  for (const std::string id : {"live-1-2", "unseen-2-3"}) {
    EXPECT_FALSE(base::FileLock::try_lock_path(lock_path(id)).has_value()) << id;
  }
}

}  // namespace
}  // namespace tessaloom
