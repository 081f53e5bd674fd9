/*
 * Exercises the append-only files behind run history: session logs, the per-day index and the
 * pointer file. A run is opened through the fixture, append_history_pointer gives a job its id,
 * and append_history_record writes event lines under that id and indexes them by offset and
 * length. The tests damage, remove, replace or fill these files between or during writes, then
 * check that whole lines remain and that index entries still find them. The pointer checks at the
 * end of the single-threaded part work on values alone.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "base/ids/uuid.hpp"
#include "base/json/json_reader.hpp"
#include "driver/domain/history/history_index.hpp"
#include "driver/domain/history/history_pointer.hpp"
#include "driver/io/history/history_files.hpp"
#include "driver/io/history/history_writer.hpp"
#include "driver/tests/history/history_fixture.hpp"

namespace bridlewick {
namespace {

using testing_history::HistoryFixture;
using LineFilesTest = HistoryFixture;

HistoryEventLine sample_event(std::uint64_t index) {
  HistoryEventLine line;
  line.schema_version = "1.1";
  // A new id per call, but of fixed length, so lines for one-digit indexes have equal size.
  line.run_id = base::uuid_v7();
  line.harness = "codex";
  line.event = ActionEvent{.kind = "tool_call", .index = index};
  return line;
}

TEST_F(LineFilesTest, HealsATornLastLineInTheSameWriteAndReportsOffsets) {
  const auto path = root / "s.jsonl";
  {
    // The scope ends the first writer before the file is damaged, so the second write starts from
    // what is on disk.
    HistoryAppendFiles files;
    auto first = write_history_line(files, path, sample_event(0));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->offset, 0u);
    // The length covers the trailing newline, as the single line accounts for the whole file.
    EXPECT_EQ(first->length, read_text(path).size());
  }
  const std::size_t whole = read_text(path).size();
  write_text(path, read_text(path) + R"({"type":"event","sche)");
  ASSERT_FALSE(read_text(path).ends_with("\n"));
  HistoryAppendFiles files;
  auto second = write_history_line(files, path, sample_event(1));
  ASSERT_TRUE(second);
  // The number of bytes in the fragment written above.
  const std::size_t torn = 21;
  // The newline that closes the torn line goes out ahead of the new line and is not part of it.
  // The offset therefore skips the old content, the 21 torn bytes and that one newline.
  EXPECT_EQ(second->offset, whole + torn + 1);
  const std::string text = read_text(path);
  EXPECT_EQ(text.substr(whole + torn, 1), "\n");
  EXPECT_TRUE(text.ends_with("\n"));
  auto reparsed = base::parse_json(text.substr(second->offset, second->length));
  ASSERT_TRUE(reparsed);
  EXPECT_EQ((*reparsed)["event"]["index"], 1);
}

// A line file's first line the disk will not take (here: the file size limit, with SIGXFSZ
// ignored, so the write fails as on a full disk) leaves no file at all, and no temporary one
// beside it: an empty session file would be read by judges and `history` as a turn's record.
// Once the line fits, the file is made holding it; a file that exists takes a line as before.
TEST_F(LineFilesTest, AFirstLineTheDiskRefusesLeavesNoFile) {
  // Does not exist yet; the append has to create it along with the file.
  const auto dir = root / "project";
  const auto path = dir / "s.jsonl";
  // Serialized once before the fork, so the child writes the very bytes the parent measures and
  // compares. A second call would carry a different run id.
  const std::string line = serialize_history_line(sample_event(0));
  const struct {
    const char* name;
    rlim_t limit;
    bool made;
  } cases[] = {{"nothing fits", 0, false},
               {"part of the line fits", line.size() / 2, false},
               {"the line fits", line.size(), true}};
  // The last row's limit is exactly the line's size, which still fits because a file may grow up
  // to the limit. It has to stay last, as the code after the loop appends to the file it leaves.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    // The limit is the child's alone; its exit code tells what the append gave.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{c.limit, c.limit};
      // Exit codes tell the outcomes apart: 0 written, 1 refused with EFBIG, 10 limit not set, 11
      // any other error. _exit skips the exit handlers and stdio flushing the child inherited from
      // the test process.
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
      HistoryAppendFiles files;
      auto written = files.append(path, true, line);
      ::_exit(written.has_value() ? 0 : written.error().os_error == EFBIG ? 1 : 11);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal, as SIGXFSZ would do if it were not ignored, fails here and is
    // not mistaken for an exit code.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.made ? 0 : 1);
    std::vector<std::string> names;
    // Listing the whole directory, rather than asking for s.jsonl, also catches a leftover
    // temporary file.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      names.push_back(entry.path().filename().string());
    }
    if (c.made) {
      EXPECT_EQ(names, std::vector<std::string>{"s.jsonl"});
      EXPECT_EQ(read_text(path), line);
      EXPECT_EQ(mode_of(path), 0600u);
    } else {
      // names.front() is evaluated only when the expectation fails, that is when names is not
      // empty.
      EXPECT_TRUE(names.empty()) << names.front();
    }
  }
  // Runs in the parent, whose file size limit was never changed, on the file the last case left.
  HistoryAppendFiles files;
  auto second = files.append(path, false, line);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->offset, line.size());
  EXPECT_EQ(read_text(path), line + line);
}

TEST_F(LineFilesTest, IndexEntriesGoToTheDayOfTheJobsId) {
  const auto store = root / "store";
  // 2026-12-13T23:59:59.500Z: a job that started just before midnight.
  const std::int64_t late = 1797206399500;
  RunIndexEntry run;
  run.history_id = base::uuid_v7_at(late);
  run.session_path = "p/s.jsonl";
  run.session = "s";
  run.name = "n";
  run.project_slug = "p";
  run.harness_id = "codex";
  // Already the next day, so the file name checked below can only come from the time inside the
  // id.
  run.recorded_at = "2026-12-14T00:00:05Z";
  run.offset = 10;
  run.length = 20;
  ASSERT_TRUE(write_history_index(store, run));
  EventIndexEntry event;
  event.run_id = run.history_id;
  event.event_index = 3;
  event.session_path = "p/s.jsonl";
  event.project_slug = "p";
  event.harness_id = "codex";
  // The offset is left at 0, which is still written out because the length is not 0.
  event.length = 5;
  ASSERT_TRUE(write_history_index(store, event));

  const auto index = store / ".index.d";
  EXPECT_EQ(read_text(index / "runs-20800.ndjson"),
            R"({"kind":"run","schema_version":"1.0","history_id":")" + run.history_id +
                R"(","session_path":"p/s.jsonl","session":"s","name":"n","project_slug":"p",)"
                R"("harness_id":"codex","recorded_at":"2026-12-14T00:00:05Z","offset":10,)"
                R"("length":20})"
                "\n");
  EXPECT_EQ(read_text(index / "events-20800.ndjson"),
            R"({"kind":"event","schema_version":"1.0","run_id":")" + run.history_id +
                R"(","event_index":3,"session_path":"p/s.jsonl","project_slug":"p",)"
                R"("harness_id":"codex","labels":{},"offset":0,"length":5})"
                "\n");

  // A torn index line gets its newline within the next entry's write.
  write_text(index / "events-20800.ndjson", read_text(index / "events-20800.ndjson") + "{\"kind");
  ASSERT_TRUE(write_history_index(store, event));
  const auto lines = read_lines(index / "events-20800.ndjson");
  // The first entry, the torn text closed off as a line of its own, and the repeated entry.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "{\"kind");
  EXPECT_EQ(lines[2], lines[0]);

  // An id of another version goes to today's file.
  event.run_id = base::uuid_v4();
  event.length = 0;
  ASSERT_TRUE(write_history_index(store, event));
  // Whole days since the epoch, the same count that names the files above.
  const std::int64_t today = ::time(nullptr) / 86400;
  const auto today_file = index / ("events-" + std::to_string(today) + ".ndjson");
  ASSERT_TRUE(std::filesystem::exists(today_file));
  // With length 0 the entry has no position to give, so the offset key is left out altogether.
  EXPECT_EQ(read_text(today_file).find("offset"), std::string::npos);
}

// The event lines a turn's kept files write are the bytes the files opened per event write, each
// indexed at its offset; a file removed, or replaced by a rename, while the turn runs is
// written again at its path, as an event that opens it would.
TEST_F(LineFilesTest, KeptFilesWriteWhatOpeningPerEventWritesAndFollowTheirPaths) {
  auto history = open_run();
  ASSERT_TRUE(history);
  // The returned id ties this job's event lines together; it is needed before any event can be
  // appended.
  const std::string id = append_history_pointer(*history, "codex");
  const auto event = [](std::uint64_t index) {
    return ActionEvent{.kind = "tool_call", .name = "Bash", .index = index};
  };
  const auto written = [](const AppendOutcome& outcome) {
    return std::holds_alternative<EventWritten>(outcome);
  };
  HistoryAppendFiles files;
  // The same event under the same id goes once through the kept files and once without them, so
  // the two lines must match byte for byte.
  ASSERT_TRUE(written(append_history_record(*history, id, "codex", event(1), &files)));
  ASSERT_TRUE(written(append_history_record(*history, id, "codex", event(1))));
  auto lines = read_lines(history->session_file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], lines[1]);

  // Each index entry's offset and length find its own line in the session file.
  const auto index_dir = history->store_dir / ".index.d";
  // Returns the number of event entries, or 0 as soon as one does not find its line, so a single
  // comparison checks both count and positions. Entries of other kinds are skipped.
  const auto entries_point_at_their_lines = [&] {
    const std::string session = read_text(history->session_file);
    std::size_t entries = 0;
    for (const auto& file : std::filesystem::directory_iterator(index_dir)) {
      for (const std::string& text : read_lines(file.path())) {
        auto entry = base::parse_json(text);
        if (!entry || (*entry)["kind"] != "event") continue;
        ++entries;
        const auto offset = (*entry)["offset"].get<std::size_t>();
        const auto length = (*entry)["length"].get<std::size_t>();
        // Checked first because substr throws when the offset lies past the end, and silently
        // shortens a range that runs over it.
        if (offset + length > session.size()) return std::size_t{0};
        auto line = base::parse_json(session.substr(offset, length));
        if (!line || (*line)["event"]["index"] != (*entry)["event_index"]) return std::size_t{0};
      }
    }
    return entries;
  };
  EXPECT_EQ(entries_point_at_their_lines(), 2u);

  // The kept files have already written to this path. Appending again through the old handle would
  // put the line in an unlinked file that nobody can open by name.
  std::filesystem::remove(history->session_file);
  std::filesystem::remove_all(index_dir);
  ASSERT_TRUE(written(append_history_record(*history, id, "codex", event(2), &files)));
  lines = read_lines(history->session_file);
  // Just the new event: the file starts afresh, and its index entry must count offsets from the
  // new beginning.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(base::parse_json(lines[0]).value()["event"]["index"], 2);
  EXPECT_EQ(entries_point_at_their_lines(), 1u);
  // A file or directory made again in mid-run gets the same owner-only modes as one made at the
  // start.
  EXPECT_EQ(mode_of(history->session_file), 0600u);
  EXPECT_EQ(mode_of(index_dir), 0700u);

  const auto replacement = history->session_file.string() + ".new";
  write_text(replacement, lines[0] + "\n");
  // The path exists throughout but now names a different file, so checking for existence would not
  // be enough to notice the change.
  std::filesystem::rename(replacement, history->session_file);
  ASSERT_TRUE(written(append_history_record(*history, id, "codex", event(3), &files)));
  lines = read_lines(history->session_file);
  // The copied line for event 2 followed by event 3, which shows that the append went to the
  // replacement.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(base::parse_json(lines[1]).value()["event"]["index"], 3);
}

TEST_F(LineFilesTest, PointerLinesNameTheSessionAndTheJob) {
  HistoryRequest request;
  // The parent directory does not exist beforehand and has to be made for the pointer file.
  request.history_pointer_file = (root / "new-dir" / "pointers.ndjson").string();
  request.history_labels = {"team=a"};
  auto history = open_run("demo", request);
  ASSERT_TRUE(history);
  const std::string first = append_history_pointer(*history, "codex:fast");
  // Leaves a fragment without a newline, as an interrupted append would; the next pointer must
  // begin on a line of its own.
  write_text(*history->pointer_file, read_text(*history->pointer_file) + "{\"torn");
  const std::string second = append_history_pointer(*history, "codex");
  EXPECT_NE(first, second);
  EXPECT_EQ(base::uuid_version(*base::parse_uuid(first)), 7u);

  const auto lines = read_lines(*history->pointer_file);
  ASSERT_EQ(lines.size(), 3u);
  auto pointer = base::Json::parse(lines[0]);
  EXPECT_EQ(pointer["history_id"], first);
  EXPECT_EQ(pointer["history_dir"], history->store_dir.string());
  EXPECT_EQ(pointer["history_project"], history->project_slug);
  EXPECT_EQ(pointer["history_session"], history->session);
  EXPECT_EQ(pointer["history_file"], history->session_file.string());
  // The qualified identity is stored both split into harness and variant and whole in harness_id;
  // check_history_pointer later requires the two to agree.
  EXPECT_EQ(pointer["harness"], "codex");
  EXPECT_EQ(pointer["variant"], "fast");
  EXPECT_EQ(pointer["harness_id"], "codex:fast");
  EXPECT_EQ(pointer["labels"], base::Json::parse(R"({"team":"a"})"));
  std::vector<std::string> keys;
  for (auto it = pointer.begin(); it != pointer.end(); ++it) keys.push_back(it.key());
  // Key order is part of the format, so the keys are compared as a sequence, not as a set.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "history_id", "history_dir",
                                            "history_project", "history_session", "history_file",
                                            "name", "project", "harness", "variant", "harness_id",
                                            "started", "labels"}));
  EXPECT_EQ(lines[1], "{\"torn");
  // Without a variant the key is missing, not null.
  EXPECT_FALSE(base::Json::parse(lines[2]).contains("variant"));
  // Closing a torn line is ordinary work and raises no warning.
  EXPECT_TRUE(warnings.empty());
}

TEST_F(LineFilesTest, AnUnwritablePointerFileWarnsOnceAndJobsStillGetIds) {
  HistoryRequest request;
  // A directory cannot be opened for appending, which makes the write fail whatever rights the
  // user has.
  std::filesystem::create_directories(root / "a-directory");
  request.history_pointer_file = (root / "a-directory").string();
  auto history = open_run("demo", request);
  ASSERT_TRUE(history);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(append_history_pointer(*history, "codex"));
  // Ids do not depend on the pointer line being written, so jobs can still be recorded under them.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 3u);
  // Three failed pointers but one warning: the first failure turns pointer lines off for the rest
  // of the run.
  ASSERT_EQ(warnings.size(), 1u);
  // Only the start and end of the warning are pinned; the system's own error text stands between
  // them.
  EXPECT_TRUE(
      warnings[0].starts_with("bridlewick: warning: could not append to history pointer "
                              "file `" +
                              (root / "a-directory").string() + "`: "))
      << warnings[0];
  EXPECT_TRUE(warnings[0].ends_with("; skipping pointer lines for this run"));
}

TEST(HistoryPointerCheck, ChecksVersionsIdentityAndLocation) {
  // Purely a check on path texts: /store need not exist.
  auto located = locate_history_session("/store", "/store/proj/s-1.jsonl", "s", "/work", {});
  ASSERT_TRUE(located);
  auto pointer = build_history_pointer(*located, "id", "codex:fast", "2026-12-13T20:31:16Z");
  ASSERT_TRUE(pointer);
  // Any 1.x pointer passes, even 1.12, which is wider than the history lines' fixed list of
  // minors. A version without a dot gets a shorter message than one with a bad minor or major.
  const struct {
    const char* version;
    const char* error;  // nullptr: passes
  } versions[] = {{"1.12", nullptr},
                  {"2.0", "schema_version `2.0` is not a 1.x pointer"},
                  {"1", "schema_version `1`"},
                  {"1.x", "schema_version `1.x` is not a 1.x pointer"},
                  {"1.", "schema_version `1.` is not a 1.x pointer"}};
  for (const auto& v : versions) {
    // Each row changes a fresh copy, so one field at a time is wrong.
    HistoryPointer p = *pointer;
    p.schema_version = v.version;
    auto checked = check_history_pointer(p);
    if (v.error == nullptr) {
      EXPECT_TRUE(checked) << v.version;
    } else {
      ASSERT_FALSE(checked) << v.version;
      EXPECT_EQ(checked.error().text, v.error);
    }
  }
  HistoryPointer mismatched = *pointer;
  // Leaves harness `codex` with no variant beside harness_id `codex:fast`. The message shows the
  // missing variant as empty backticks.
  mismatched.variant.reset();
  EXPECT_EQ(check_history_pointer(mismatched).error().text,
            "harness `codex` / variant `` do not spell harness_id `codex:fast`");
  // display() is the text with a prefix saying what kind of thing was refused.
  EXPECT_EQ(check_history_pointer(mismatched).error().display(),
            "not a history pointer: harness `codex` / variant `` do not spell harness_id "
            "`codex:fast`");
  HistoryPointer moved = *pointer;
  // The session must match the file's name without .jsonl, here `s-1`.
  moved.history_session = "other";
  EXPECT_EQ(check_history_pointer(moved).error().text,
            "history_project `proj` / history_session `other` do not name "
            "`/store/proj/s-1.jsonl`");

  const struct {
    const char* store;
    const char* file;
    const char* project;
    const char* name;
    const char* error;
  } locate[] = {
      {"store", "/store/p/s.jsonl", "/w", "n", "the store and the session file must be absolute"},
      {"/store", "/store/p/s.jsonl", "w", "n", "the project directory must be absolute"},
      {"/store", "/store/p/s.jsonl", "/w", "", "the session name is empty"},
      {"/store", "/store/p/.jsonl", "/w", "n", "the session file is not a session log"},
      {"/store", "/store/p/s.json", "/w", "n", "the session file is not a session log"},
      {"/store", "/s.jsonl", "/w", "n", "the session file's project directory has no name"},
      {"/store", "/store/a/b/s.jsonl", "/w", "n",
       "the session file is not one project directory below the store"},
  };
  for (const auto& c : locate) {
    // The call takes the name before the project, the reverse of the order in the table's struct.
    auto result = locate_history_session(c.store, c.file, c.name, c.project, {});
    ASSERT_FALSE(result) << c.file;
    EXPECT_EQ(result.error(), c.error) << c.file;
  }
  // A trailing or doubled slash does not count as a further directory level.
  EXPECT_TRUE(locate_history_session("/store/", "/store//p/s.jsonl", "n", "/w", {}));
}

TEST_F(LineFilesTest, ConcurrentAppendersLeaveOnlyWholeLines) {
  auto history = open_run("busy");
  ASSERT_TRUE(history);
  constexpr int kThreads = 8;
  constexpr int kLines = 150;
  // Sized up front, so the threads can read their own element while the main thread fills in later
  // ones; growing the vector would move them.
  std::vector<std::string> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    ids[t] = append_history_pointer(*history, "codex");
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        // Lengths vary from 200 to 570 characters (200 + 37 * 10) and each thread has its own
        // letter, 'a' to 'h'. Mixed writes would therefore break the JSON, the letter or the
        // indexed offsets.
        ActionEvent event{.kind = "tool_call",
                          .name = "Bash",
                          .output = std::string(200 + 37 * (i % 11), 'a' + t),
                          .index = static_cast<std::uint64_t>(i)};
        // No kept files are passed, so the threads share only the run's history object. The
        // outcome is not looked at here; a lost line shows up in the counts below.
        append_history_record(*history, ids[t], "codex", event);
      }
    });
  }
  // All writers must be done before the files are read, or a line still being written would look
  // torn.
  for (auto& thread : threads) thread.join();

  const auto lines = read_lines(history->session_file);
  // 8 threads times 150 lines make 1200.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::map<std::string, int> per_job;
  for (const auto& line : lines) {
    auto value = base::parse_json(line);
    ASSERT_TRUE(value) << line.substr(0, 80);
    auto read = read_history_line(*value);
    ASSERT_TRUE(read) << read.error();
    const auto& event = std::get<HistoryEventLine>(*read);
    ++per_job[event.run_id];
    // A thread's letter is 'a' plus the position of its id, so this catches a line that pairs one
    // job's id with another job's output.
    EXPECT_EQ(event.event.output->front(),
              'a' + (std::find(ids.begin(), ids.end(), event.run_id) - ids.begin()));
  }
  for (const auto& id : ids) EXPECT_EQ(per_job[id], kLines);

  // Every index entry is whole and points at the line it indexes.
  const std::string text = read_text(history->session_file);
  std::size_t entries = 0;
  for (const auto& file : std::filesystem::directory_iterator(history->store_dir / ".index.d")) {
    for (const auto& line : read_lines(file.path())) {
      auto entry = base::parse_json(line);
      ASSERT_TRUE(entry) << line;
      const auto offset = (*entry)["offset"].get<std::size_t>();
      const auto length = (*entry)["length"].get<std::size_t>();
      auto indexed = base::parse_json(text.substr(offset, length));
      ASSERT_TRUE(indexed);
      // Run id and event index together name one event, so an offset that lands on another
      // thread's whole line is caught too.
      EXPECT_EQ((*indexed)["run_id"], (*entry)["run_id"]);
      EXPECT_EQ((*indexed)["event"]["index"], (*entry)["event_index"]);
      ++entries;
    }
  }
  // With the matches above, 1200 entries mean that no append went without its index line.
  EXPECT_EQ(entries, static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace bridlewick
