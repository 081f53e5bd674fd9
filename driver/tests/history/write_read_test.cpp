/*
 * Checks run history from end to end: live lines and finished results are written through the
 * history writer, then the session file is read back as run views. A slot links the two writing
 * stages, since it holds the run's history id and the set of event indexes already appended, so
 * the closing write adds just what the live stage did not. The live stage therefore has to come
 * first, with the same slot. Later tests skip the writer and feed hand-made lines to the reader,
 * which ties events to runs by id. Warnings gather in the fixture, so a test can also prove that
 * nothing was reported.
 */
#include "base/ids/uuid.hpp"
#include "driver/io/history/history_files.hpp"
#include "driver/io/history/history_reader.hpp"
#include "driver/io/history/history_writer.hpp"
#include "driver/testing/turn_samples.hpp"
#include "driver/tests/history/history_fixture.hpp"

namespace bridlewick {
namespace {

using testing_history::HistoryFixture;
using WriteReadTest = HistoryFixture;

using testing::finished_result;

// Sets just the kind and the index; the index is what the writer compares against a slot's
// appended set and what the reader sorts by.
ActionEvent call(std::uint64_t index) {
  return ActionEvent{.kind = "tool_call", .index = index};
}

TEST_F(WriteReadTest, LiveEventsThenRemainingEventsThenTheRunLine) {
  auto history = open_run("demo");
  ASSERT_TRUE(history);
  std::vector<JobHistory> slots(1);
  // The slot keeps the id returned here, and the run record read back at the end has to carry the
  // same one.
  slots[0].history_id = append_history_pointer(*history, "claude-code");

  std::vector<ActionEvent> stopped_on;
  // Returning false tells the writer to carry on, so the sink here acts as a plain recorder of the
  // events it is handed.
  const EventSink sink = [&](const std::string&, const ActionEvent& event) {
    stopped_on.push_back(event);
    return false;
  };
  // Stands in for a harness's line parser: {"calls":[3]} becomes one event with index 3, and a
  // longer array would give several events from a single line.
  LiveHistoryContext live{[](const base::Json& value) {
                            std::vector<ActionEvent> events;
                            for (const auto& index : value["calls"])
                              events.push_back(call(index.get<std::uint64_t>()));
                            return events;
                          },
                          history.get(),
                          slots[0].history_id,
                          "claude-code",
                          &slots[0].appended_event_indexes,
                          &sink};
  // Text that does not parse is passed over without a stop request, and the sink is not called for
  // it: the one recorded event below comes from the next line.
  EXPECT_FALSE(append_history_event(live, "not json"));
  // The line ends in a carriage return and a newline, as piped output may, and still has to parse.
  EXPECT_FALSE(append_history_event(live, R"({"calls":[3]})"
                                          "\r\n"));
  EXPECT_EQ(slots[0].appended_event_indexes, std::set<std::uint64_t>{3});
  EXPECT_EQ(stopped_on.size(), 1u);

  std::vector<RunResult> results{finished_result()};
  // The final result repeats index 3, which the live stage has already appended, and lists its
  // events out of order. Only 1 and 5 are left to write, in ascending order, so the file holds 3,
  // 1, 5 and then the run line.
  results[0].events = std::vector<ActionEvent>{call(5), call(1), call(3)};
  write_history_run(history.get(), PermissionMode::Auto, std::string("fix it"), results, slots);
  EXPECT_TRUE(warnings.empty()) << warnings.front();

  const auto lines = read_lines(history->session_file);
  ASSERT_EQ(lines.size(), 4u);
  // A line without an event member gives -1, so a run line in one of the first three places would
  // fail the comparison instead of passing as an event.
  const auto version_and_index = [](const std::string& line) {
    auto value = base::Json::parse(line);
    return std::pair{value["schema_version"].get<std::string>(),
                     value.contains("event") ? value["event"]["index"].get<int>() : -1};
  };
  EXPECT_EQ(version_and_index(lines[0]), std::pair(std::string("1.1"), 3));
  EXPECT_EQ(version_and_index(lines[1]), std::pair(std::string("1.9"), 1));
  EXPECT_EQ(version_and_index(lines[2]), std::pair(std::string("1.9"), 5));
  EXPECT_EQ(base::Json::parse(lines[3])["type"], "run");
  // The live line carries the session name too, although it was written before any run record
  // existed.
  EXPECT_EQ(base::Json::parse(lines[0])["session_name"], "demo");

  auto views = read_history_file(history->session_file, collect());
  ASSERT_TRUE(views);
  ASSERT_EQ(views->size(), 1u);
  const HistoryRunView& view = (*views)[0];
  EXPECT_EQ(view.record.history_id, *slots[0].history_id);
  EXPECT_EQ(view.record.permission_mode, PermissionMode::Auto);
  EXPECT_EQ(view.record.text, "done");
  ASSERT_TRUE(view.events);
  std::vector<std::uint64_t> indexes;
  for (const auto& e : *view.events) indexes.push_back(e.index);
  // The file order was 3, 1, 5, so this order shows that the reader sorts a run's events by index
  // rather than trusting their position.
  EXPECT_EQ(indexes, (std::vector<std::uint64_t>{1, 3, 5}));

  // Every line is indexed: three events and one run.
  std::size_t entries = 0;
  // The index may be spread over several files in this directory, so the lines of all of them are
  // added up instead of expecting one file name.
  for (const auto& file : std::filesystem::directory_iterator(history->store_dir / ".index.d")) {
    entries += read_lines(file.path()).size();
  }
  EXPECT_EQ(entries, 4u);
}

// One parsed line yields three events, and the sink asks to stop at the first. The call reports
// the stop by returning true, and the events with index 1 and 2 are neither handed over nor
// stored.
TEST_F(WriteReadTest, ASinkThatAsksToStopEndsTheLine) {
  auto history = open_run("demo");
  JobHistory slot;
  slot.history_id = base::uuid_v7();
  int handed = 0;
  // The counter goes up before the comparison, so the first call returns true; a second call would
  // return false and leave the count at 2, which the check below would catch.
  const EventSink sink = [&](const std::string&, const ActionEvent&) { return ++handed == 1; };
  LiveHistoryContext live{[](const base::Json&) {
                            return std::vector<ActionEvent>{call(0), call(1), call(2)};
                          },
                          history.get(),
                          slot.history_id,
                          "codex",
                          &slot.appended_event_indexes,
                          &sink};
  EXPECT_TRUE(append_history_event(live, "{}"));
  EXPECT_EQ(handed, 1);
  // The event that caused the stop is still recorded and written. Without its index in the set, a
  // later closing write would append it a second time.
  EXPECT_EQ(slot.appended_event_indexes, std::set<std::uint64_t>{0});
  EXPECT_EQ(read_lines(history->session_file).size(), 1u);
}

// Two results and three slots make two pairs. The first pair is written, the second is skipped
// because slot 1 has no history id, and slot 2 has an id but no result, so one view comes back.
TEST_F(WriteReadTest, WritesTheCommonPrefixOfResultsAndSlots) {
  auto history = open_run("demo");
  std::vector<JobHistory> slots(3);
  slots[0].history_id = base::uuid_v7();
  slots[2].history_id = base::uuid_v7();  // no result pairs with it
  std::vector<RunResult> results{finished_result("claude-code"), finished_result("goose")};
  write_history_run(history.get(), PermissionMode::Default, std::nullopt, results, slots);
  // A null history means nothing is recorded: the call has to return quietly, and the single view
  // below shows that it added no line.
  write_history_run(nullptr, PermissionMode::Default, std::nullopt, results, slots);
  auto views = read_history_file(history->session_file, collect());
  ASSERT_TRUE(views);
  ASSERT_EQ(views->size(), 1u);
  EXPECT_EQ((*views)[0].record.harness_id, "claude-code");
  EXPECT_TRUE(warnings.empty());
}

// Both runs must reach the file whatever their telemetry looks like. They differ in what is kept:
// the stdout observation of 40 leaves no observed tool time in the record, while the measured turn
// keeps its model time and the timing source of its event.
TEST_F(WriteReadTest, KeepsRunsTheTelemetryGateWouldDrop) {
  auto history = open_run("demo");
  std::vector<JobHistory> slots(2);
  slots[0].history_id = base::uuid_v7();
  slots[1].history_id = base::uuid_v7();
  // A codex turn observed on stdout, and a turn whose events carry their timing source.
  std::vector<RunResult> results{finished_result("codex"), finished_result("codex")};
  results[0].telemetry = StdoutObserved{40};
  results[1].telemetry = testing::measured_telemetry();
  ActionEvent call = testing::timed_tool_call(0, "c1");
  call.timing_source = TimingSource::ProviderMeasured;
  results[1].events = std::vector<ActionEvent>{call};
  write_history_run(history.get(), PermissionMode::Default, std::nullopt, results, slots);
  EXPECT_TRUE(warnings.empty()) << warnings.front();
  auto views = read_history_file(history->session_file, collect());
  ASSERT_TRUE(views);
  ASSERT_EQ(views->size(), 2u);
  EXPECT_FALSE((*views)[0].record.observed_tool_ms);
  EXPECT_EQ((*views)[1].record.schema_version, "1.2");
  // The expected value is cast to the field's own 128-bit unsigned type, so the comparison has no
  // mixed signedness.
  EXPECT_EQ((*views)[1].record.model_ms, static_cast<unsigned __int128>(400));
  ASSERT_TRUE((*views)[1].events);
  EXPECT_EQ((*views)[1].events->front().timing_source, TimingSource::ProviderMeasured);
}

// Feeds literal lines to the reader, so it covers files that the writer above would not produce:
// blank lines, orphaned events, repeated runs and a cut-off tail.
TEST_F(WriteReadTest, ReadsBackWhateverTheFileHolds) {
  const std::string a = "0190f5a2-7b3c-7def-8abc-0123456789ab";
  const std::string b = "0190f5a2-7b3c-7def-8abc-0123456789ac";
  // The extra text is spliced in just before the closing brace, so it has to start with a comma to
  // keep the line valid JSON.
  const auto run = [](const std::string& id, const std::string& extra = "") {
    return R"({"type":"run","schema_version":"1.3","history_id":")" + id +
           R"(","session":"s","name":"s","project":"/p","timestamp":"t","harness":"codex",)"
           R"("prompt":"p","permission_mode":"default","status":"timeout","usage":{})" +
           extra + "}";
  };
  const auto event = [](const std::string& id, int index, const std::string& kind = "tool_call") {
    return R"({"type":"event","schema_version":"1.1","run_id":")" + id +
           R"(","harness":"codex","event":{"kind":")" + kind + R"(","index":)" +
           std::to_string(index) + R"(,"status":"completed"}})";
  };
  // Each call overwrites the same file, so cases do not build on each other. EXPECT is used
  // because ASSERT returns without a value, which a lambda with a result cannot do.
  const auto read = [&](const std::string& text) {
    const auto path = root / "h.jsonl";
    write_text(path, text);
    auto views = read_history_file(path, collect());
    EXPECT_TRUE(views);
    return std::move(*views);
  };

  // No run line means no view: this holds for an empty file, for lines of mere whitespace, and for
  // an event whose run line never arrives.
  EXPECT_TRUE(read("").empty());
  EXPECT_TRUE(read("\n  \n\t\n").empty());
  EXPECT_TRUE(read(event(a, 1) + "\n").empty());

  // A run takes the events with its id that came since the previous run of that id. Run a gets 2
  // and 1, run b gets 9, the second run a gets 7, and the third finds none left, so its events are
  // absent rather than empty. The last line is cut off mid-key and adds no view and no warning.
  auto grouped = read(event(a, 2) + "\n" + event(b, 9) + "\n" + event(a, 1) + "\r\n" + run(a) +
                      "\n" + run(b, R"(,"started_at":"x","duration_ms":5)") + "\n" + event(a, 7) +
                      "\n" + run(a) + "\n" + run(a) + "\n" + R"({"type":"run","sche)");
  ASSERT_EQ(grouped.size(), 4u);
  ASSERT_TRUE(grouped[0].events);
  EXPECT_EQ(grouped[0].events->size(), 2u);
  EXPECT_EQ(grouped[0].events->front().index, 1u);
  EXPECT_EQ(grouped[0].record.harness_id, "codex");
  ASSERT_TRUE(grouped[1].events);
  EXPECT_EQ(grouped[1].events->front().index, 9u);
  EXPECT_EQ(grouped[2].events->front().index, 7u);
  EXPECT_FALSE(grouped[3].events);

  std::string many;
  // Writes 25 events from index 24 down to 0, then a second event with index 3, which makes 26 in
  // the least favourable order for the sort.
  for (int i = 24; i >= 0; --i) many += event(a, i) + "\n";
  many += event(a, 3, "tool_result") + "\n" + run(a) + "\n";
  auto sorted = read(many);
  ASSERT_EQ(sorted.size(), 1u);
  ASSERT_EQ(sorted[0].events->size(), 26u);
  for (std::size_t i = 1; i < 26; ++i) {
    EXPECT_LE((*sorted[0].events)[i - 1].index, (*sorted[0].events)[i].index);
  }
  // Equal indexes keep file order; untimed runs lose their results' statuses only.
  EXPECT_EQ((*sorted[0].events)[3].kind, "tool_call");
  // After sorting, positions 0 to 2 hold indexes 0 to 2, and the two events with index 3 fill
  // positions 3 and 4. The call came first in the file and has to stay first.
  EXPECT_EQ((*sorted[0].events)[4].kind, "tool_result");
  EXPECT_FALSE((*sorted[0].events)[4].status);
  EXPECT_TRUE((*sorted[0].events)[3].status);
  // The same kind of result event keeps its status once the run line has a start time and a
  // duration.
  auto timed = read(event(a, 0, "tool_result") + "\n" +
                    run(a, R"(,"started_at":"x","duration_ms":5)") + "\n");
  EXPECT_TRUE(timed[0].events->front().status);

  EXPECT_TRUE(warnings.empty());
  // A run line with version 9.9 and no other members is passed over without a warning, and the
  // valid run after it is still read.
  EXPECT_EQ(read(R"({"type":"run","schema_version":"9.9"})"
                 "\n" +
                 run(a) + "\n")
                .size(),
            1u);
  EXPECT_TRUE(warnings.empty());
}

// The first file has three lines of the wrong shape (an array, a number, an object without a type)
// and the second has one, yet a single warning appears and names just the first file. Both reads
// still succeed.
TEST_F(WriteReadTest, UnmigratedLinesWarnOncePerProcess) {
  const auto first = root / "first.jsonl";
  const auto second = root / "second.jsonl";
  write_text(first, "[1,2]\n42\n{\"no_type\":1}\n");
  write_text(second, "[1,2]\n");
  ASSERT_TRUE(read_history_file(first, collect()));
  ASSERT_TRUE(read_history_file(second, collect()));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "bridlewick: warning: skipped history lines in `" + first.string() +
                             "` written in an older form (not an object with a `type`); they "
                             "stay in the file unread");
}

// Covers three ways to fail: the path does not exist, the path is a directory, and the bytes
// cannot be UTF-8, since 0xFF and 0xFE never occur in it. Each error has to name the exact path
// that was passed in.
TEST_F(WriteReadTest, AnUnreadableFileIsTheOnlyError) {
  write_text(root / "bad.jsonl", "\xFF\xFE\n");
  for (const auto& path : {root / "missing.jsonl", root, root / "bad.jsonl"}) {
    auto read = read_history_file(path, collect());
    ASSERT_FALSE(read) << path;
    EXPECT_TRUE(fmt_driver_error(read.error())
                    .starts_with("could not access history under `" + path.string() + "`: "))
        << fmt_driver_error(read.error());
  }
}

}  // namespace
}  // namespace bridlewick
