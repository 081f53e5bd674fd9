#include "app/verbs/history.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "app/runstore/record_store.hpp"
#include "app/tests/runstore/runstore_fixture.hpp"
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

// Until a record has an exit code, its run's owner tells a run that goes on from one that ended
// without finishing its record; a record with no owner to judge stays running.
TEST(History, ARunWhoseOwnerIsGoneBeforeItsExitCodeIsAbandoned) {
  RunStore store;
  const std::uint64_t own_start = base::read_process_start_time(::getpid()).value();
  store.add_run("live-1-2", 1);
  store.add_run("dead-2-3", 2);
  store.add_run("unjudged-3-4", 3);
  base::testing::write_file_text(store.runs() / "live-1-2" / "owner.lock",
                                 fmt::format("{} {}\n", ::getpid(), own_start));
  // This process's id with another start time: the owner that recorded it has ended.
  base::testing::write_file_text(store.runs() / "dead-2-3" / "owner.lock",
                                 fmt::format("{} {}\n", ::getpid(), own_start + 1));

  EXPECT_EQ(history(store, {}).out,
            "unjudged-3-4\trunning\tdemo\ndead-2-3\tabandoned\tdemo\nlive-1-2\trunning\tdemo\n");

  // The shown record says so where the exit code would stand; everything else is the file's.
  const std::pair<std::string, std::string> shows[] = {{"dead-2-3", "abandoned"},
                                                       {"live-1-2", "running"}};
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
}

}  // namespace
}  // namespace tessaloom
