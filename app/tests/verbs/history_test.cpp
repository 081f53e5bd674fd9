#include "app/verbs/history.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "app/runstore/record_store.hpp"
#include "app/tests/runstore/runstore_fixture.hpp"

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
  EXPECT_EQ(shown.out, base::testing::read_file_text(store.runs() / "demo-1-2" / "record.json") + "\n");
  EXPECT_NE(shown.out.find("\"a\": \"unstartable (no engine (yet))\""), std::string::npos);

  auto bad = history(store, {std::nullopt, HistoryShow{"Demo"}});
  ASSERT_FALSE(bad.result);
  EXPECT_NE(fmt_app_error(bad.result.error()).find("is not a run id"), std::string::npos);
}

}  // namespace
}  // namespace tessaloom
