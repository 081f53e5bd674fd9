#include <sys/stat.h>

#include "driver/io/history/session_store.hpp"
#include "driver/tests/history/history_fixture.hpp"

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

TEST(SessionStorePath, NamesFilesBySlugsThatStayInTheStore) {
  for (const char* name : {"My Task", "my_task", "my-task"}) {
    EXPECT_EQ(session_record_path("/s", "/work/p", name), "/s/work-p/my-task.json") << name;
  }
  EXPECT_EQ(session_record_path("/s", "/work/a/b", "x"),
            session_record_path("/s", "/work/a-b", "x"));
  EXPECT_EQ(session_record_path("/s", "/work", "../../etc/passwd"), "/s/work/etc-passwd.json");
  for (const char* project : {"/..", "/./", "/../"}) {
    auto refused = session_record_path("/s", project, "x");
    ASSERT_FALSE(refused) << project;
    EXPECT_NE(refused.error().find("cannot name a directory in the session store"),
              std::string::npos);
  }
}

TEST_F(SessionStoreTest, WritesAndReadsRecords) {
  const mode_t old_umask = ::umask(0);
  const auto path = *session_record_path(root / "sessions", work, "My Task");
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
  EXPECT_TRUE(read_text(path).ends_with("\"usage_totals\": null\n}\n"));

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
          "null,\"cache_write_tokens\":null,\"cost_usd\":0.5}\n}\n"),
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
      {R"(["0.2","n","/p","claude-code:work","t","c"])", false},
      {"\n  " + good + "\n\n", true},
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

TEST_F(SessionStoreTest, OnlyARecordOfThisProjectAndVersionIsResumed) {
  std::filesystem::create_directories(root / "other");
  const auto path = root / "sessions" / "shared.json";
  ASSERT_TRUE(write_session_record(path, work, "codex", "x", "tok", std::nullopt));
  EXPECT_TRUE(read_resumable_session_record(path, work));
  EXPECT_FALSE(read_resumable_session_record(path, root / "other"));

  auto record = *read_session_record(path);
  record.schema_version = "0.1";
  write_text(path, serialize_session_record(record));
  EXPECT_TRUE(read_session_record(path));
  EXPECT_FALSE(read_resumable_session_record(path, work));
}

}  // namespace
}  // namespace bridlewick
