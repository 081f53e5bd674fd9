#include "app/event/emitter.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/event/text_renderer.hpp"
#include "app/testing/test_files.hpp"
#include "app/tests/event/test_writers.hpp"
#include "base/json/json.hpp"

namespace tessaloom {
namespace {

using base::Json;
using testing_support::BrokenWriter;
using testing_support::StringWriter;

class EmitterTest : public ::testing::Test {
 protected:
  EventEmitter make(std::unique_ptr<OutputWriter> output, quillmere::SecretValues secrets = {}) {
    auto file = EventsFile::open(events_path_);
    EXPECT_TRUE(file) << file.error();
    return new_event_emitter("demo-1-2", TeeWriter(std::move(*file), std::move(output)),
                             std::move(secrets));
  }

  EventEmitter make_with_stdout_capture(quillmere::SecretValues secrets = {}) {
    return make(std::make_unique<StringWriter>(out_), std::move(secrets));
  }

  // A filter that drops member-heartbeat.
  static Filter without_heartbeats() {
    Filter filter;
    EventMatcher heartbeat;
    heartbeat.kind = "member-heartbeat";
    filter.exclude.push_back(heartbeat);
    return filter;
  }

  std::vector<Json> file_lines() const {
    std::ifstream in(events_path_);
    std::vector<Json> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
    return lines;
  }

  testing::TempDir dir_;
  std::filesystem::path events_path_ = dir_.path() / "events.jsonl";
  std::shared_ptr<std::string> out_ = std::make_shared<std::string>();
};

TEST_F(EmitterTest, NumbersWrittenEventsFromOneAndDroppedOnesTakeNone) {
  auto emitter = with_event_filter(make_with_stdout_capture(), without_heartbeats());

  EXPECT_EQ(emit_event(emitter, EventKind::GraphStarted, Json::object()).seq, 1u);
  const Envelope dropped = emit_event(emitter, EventKind::MemberHeartbeat, Json::object());
  EXPECT_EQ(dropped.seq, 2u);  // carries the next number without taking it
  EXPECT_EQ(emit_event(emitter, EventKind::CronFired, Json::object()).seq, 2u);
  emit_event(emitter, EventKind::MemberHeartbeat, Json::object());
  EXPECT_EQ(emit_event(emitter, EventKind::GraphSettled, Json::object()).seq, 3u);

  const auto lines = file_lines();
  ASSERT_EQ(lines.size(), 3u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["seq"], i + 1);
    EXPECT_NE(lines[i]["kind"], "member-heartbeat");
  }
  // The output received the very same lines.
  std::ifstream in(events_path_);
  std::stringstream file_text;
  file_text << in.rdbuf();
  EXPECT_EQ(*out_, file_text.str());
}

// An event something may refuse is asked about under the write lock, once its time is read: a
// refused one is neither written nor numbered, and one the filter drops still says whether it
// was refused.
TEST_F(EmitterTest, ARefusedEventIsNeitherWrittenNorNumbered) {
  auto emitter = with_event_filter(make_with_stdout_capture(), without_heartbeats());
  int asked = 0;
  const auto refuse = [&asked](bool answer) {
    return [&asked, answer] {
      ++asked;
      return answer;
    };
  };
  EXPECT_FALSE(emit_event_unless(emitter, EventKind::MemberStarted, Json::object(), refuse(true)));
  EXPECT_TRUE(emit_event_unless(emitter, EventKind::MemberStarted, Json::object(), refuse(false)));
  EXPECT_FALSE(
      emit_event_unless(emitter, EventKind::MemberHeartbeat, Json::object(), refuse(true)));
  EXPECT_TRUE(
      emit_event_unless(emitter, EventKind::MemberHeartbeat, Json::object(), refuse(false)));
  EXPECT_EQ(asked, 4);
  EXPECT_EQ(emit_event(emitter, EventKind::GraphSettled, Json::object()).seq, 2u);
  const auto lines = file_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["kind"], "member-started");
  EXPECT_EQ(lines[0]["seq"], 1);
}

TEST_F(EmitterTest, ConcurrentEmittersNumberWithoutGapsOrDuplicates) {
  auto emitter = make_with_stdout_capture();
  constexpr int kThreads = 8;
  constexpr int kEach = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Labels labels;
      labels.member = "m" + std::to_string(t);
      auto mine = scope_emitter_to_member(emitter, labels);
      for (int i = 0; i < kEach; ++i) {
        emit_event(mine, EventKind::TurnActivity, Json{{"kind", "tool_call"}, {"index", i}});
      }
    });
  }
  for (auto& thread : threads) thread.join();

  // Every line parses (none torn or mixed), and the lines stand in the order of their numbers,
  // 1 to the last without a gap, their times never falling: in the file and on the output alike.
  const auto lines = file_lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i]["seq"], i + 1) << "line " << i;
    if (i > 0) {
      ASSERT_GE(lines[i]["ts"], lines[i - 1]["ts"]) << "line " << i;
    }
  }
  std::ifstream in(events_path_);
  std::stringstream file_text;
  file_text << in.rdbuf();
  EXPECT_EQ(*out_, file_text.str());
}

TEST_F(EmitterTest, EventsFileStaysCompleteWhenTheOutputFails) {
  auto emitter = make(std::make_unique<BrokenWriter>());
  for (int i = 0; i < 5; ++i) emit_event(emitter, EventKind::MemberHeartbeat, Json::object());
  const auto lines = file_lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines.back()["seq"], 5);

  // One failed write to the output loses that line there only; later lines still reach it.
  auto capture = std::make_unique<StringWriter>(out_);
  StringWriter* raw = capture.get();
  std::filesystem::remove(events_path_);
  auto second = make(std::move(capture));
  emit_event(second, EventKind::CronFired, Json::object());
  raw->fail_once();
  emit_event(second, EventKind::CronReset, Json::object());
  emit_event(second, EventKind::GraphSettled, Json::object());
  EXPECT_EQ(file_lines().size(), 3u);
  EXPECT_EQ(std::count(out_->begin(), out_->end(), '\n'), 2);
  EXPECT_EQ(raw->flushes, 3);
}

// Lowers this process's file size limit, with SIGXFSZ ignored, so that a write past it fails with
// EFBIG as a write to a full disk fails with ENOSPC: after a short write, or taking nothing.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = previous_;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previous_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit previous_{};
  void (*previous_handler_)(int) = SIG_DFL;
};

// An events.jsonl that cannot take a line keeps whole lines only: the torn line is cut off, the
// file takes nothing more (not even a line that would fit, nor one after space came back), the
// failure is told once on standard error, and the output still gets every event.
TEST_F(EmitterTest, AFileThatFailsKeepsItsWholeLinesAndTakesNoMore) {
  auto emitter = make_with_stdout_capture();
  const Json big{{"text", std::string(1000, 'x')}};
  emit_event(emitter, EventKind::TurnMessage, big);
  const std::string first = base::testing::read_file_text(events_path_);
  ASSERT_GT(first.size(), 1000u);
  EXPECT_FALSE(events_file_failed(*emitter.sink));
  std::string said;
  {
    FileSizeLimit limit(first.size() + 300);
    ::testing::internal::CaptureStderr();
    emit_event(emitter, EventKind::TurnMessage, big);
    emit_event(emitter, EventKind::CronFired, Json::object());
    said = ::testing::internal::GetCapturedStderr();
  }
  emit_event(emitter, EventKind::GraphSettled, Json::object());
  EXPECT_EQ(base::testing::read_file_text(events_path_), first);
  EXPECT_EQ(said, "tessaloom: cannot append to " + events_path_.string() +
                      ": File too large (os error 27); it keeps the run's first 1 event(s) and "
                      "takes no more, while the output still gets every event\n");
  EXPECT_TRUE(events_file_failed(*emitter.sink));
  EXPECT_EQ(std::count(out_->begin(), out_->end(), '\n'), 4);
  EXPECT_TRUE(out_->starts_with(first));
}

// The run's last event is built for the file first; when the file refuses that very line, the
// output gets it built again as the file's loss makes it (the same number), so what the output
// says of the run's ending is true. A file that takes it gets, like the output, the first build.
TEST_F(EmitterTest, TheLastEventSaysWhatTheFilesLossMakesTrue) {
  const auto settled = [](bool lost) { return Json{{"exit_code", lost ? 1 : 0}}; };
  {
    auto emitter = make_with_stdout_capture();
    emit_event(emitter, EventKind::MemberSettled, Json::object());
    EXPECT_FALSE(emit_final_event(emitter, EventKind::GraphSettled, settled));
    const auto lines = file_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1]["payload"]["exit_code"], 0);
    EXPECT_EQ(*out_, base::testing::read_file_text(events_path_));
  }
  std::filesystem::remove(events_path_);
  out_->clear();
  auto emitter = make_with_stdout_capture();
  emit_event(emitter, EventKind::MemberSettled, Json{{"text", std::string(1000, 'x')}});
  const std::string first = base::testing::read_file_text(events_path_);
  bool lacks = false;
  {
    FileSizeLimit limit(first.size() + 20);
    ::testing::internal::CaptureStderr();
    lacks = emit_final_event(emitter, EventKind::GraphSettled, settled);
    (void)::testing::internal::GetCapturedStderr();
  }
  EXPECT_TRUE(lacks);
  EXPECT_EQ(base::testing::read_file_text(events_path_), first);
  ASSERT_TRUE(out_->starts_with(first));
  const Json last = Json::parse(out_->substr(first.size()));
  EXPECT_EQ(last["kind"], "graph-settled");
  EXPECT_EQ(last["seq"], 2);
  EXPECT_EQ(last["payload"]["exit_code"], 1);
}

// The output is shown the controls an agent's text carries (escaped as JSON allows); the file
// keeps the text as written, and both read back as the same value.
TEST_F(EmitterTest, TheOutputEscapesWhatATerminalWouldObey) {
  auto emitter = make_with_stdout_capture();
  const std::string text = "a\u202eb\u0085c\x7f\u00e9";
  emit_event(emitter, EventKind::TurnMessage, Json{{"text", text}});
  EXPECT_NE(out_->find(R"("text":"a\u202eb\u0085c\u007fé")"), std::string::npos) << *out_;
  const std::string file = base::testing::read_file_text(events_path_);
  EXPECT_NE(file.find(text), std::string::npos);
  EXPECT_EQ(Json::parse(*out_)["payload"]["text"], text);
  EXPECT_EQ(Json::parse(file)["payload"]["text"], text);
}

TEST_F(EmitterTest, ClosedPipeOnTheOutputLeavesEventsFileComplete) {
  // As with `run ... | head -1`: the reader of standard output is gone; SIGPIPE is ignored by the
  // program, so writes fail with EPIPE and are passed over.
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  {
    auto emitter = make(std::make_unique<FdOutputWriter>(fds[1]));
    for (int i = 0; i < 20; ++i) emit_event(emitter, EventKind::MemberHeartbeat, Json::object());
  }
  ::close(fds[1]);
  std::signal(SIGPIPE, previous);
  const auto lines = file_lines();
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines.back()["seq"], 20);
}

TEST_F(EmitterTest, TextOutputLeavesJsonInTheEventsFile) {
  auto emitter = make(std::make_unique<TextRenderer>(std::make_unique<StringWriter>(out_)));
  emit_event(emitter, EventKind::GraphStarted, Json{{"graph", "g.yaml"}, {"name", "demo"}});
  const auto lines = file_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["payload"]["name"], "demo");
  EXPECT_EQ(*out_, lines[0]["ts"].get<std::string>() + " graph graph-started demo\n");
}

TEST_F(EmitterTest, SessionLabelOnlyOnAMembersTurnEvents) {
  auto run = make_with_stdout_capture();
  Labels labels;
  labels.run_id = "demo-1-2";
  labels.member = "worker";
  labels.set_extra("session", "from-label");
  labels.set_extra("team", "t");
  auto worker = scope_emitter_to_member(run, labels);

  const Envelope started = emit_event(worker, EventKind::TurnStarted, Json::object());
  ASSERT_NE(started.labels.find_extra("session"), nullptr);
  EXPECT_EQ(*started.labels.find_extra("session"), "demo-1-2.worker");
  EXPECT_EQ(started.labels.extra.front().first, "session");  // keeps its place

  for (auto kind : {EventKind::MemberStarted, EventKind::JudgeDecided}) {
    const Envelope other = emit_event(worker, kind, Json::object());
    EXPECT_EQ(other.labels.find_extra("session"), nullptr);
    ASSERT_EQ(other.labels.extra.size(), 1u);
    EXPECT_EQ(other.labels.extra[0].first, "team");
  }

  Labels dots;
  dots.member = "...";
  auto nameless = scope_emitter_to_member(run, dots);
  nameless.stream = "";
  EXPECT_EQ(emit_event(nameless, EventKind::TurnStarted, Json::object()).labels.extra.size(), 0u);
}

TEST_F(EmitterTest, MemberScopeCompletesItsLabelsFromTheRuns) {
  auto run = make_with_stdout_capture();
  Labels run_labels;
  run_labels.run_id = "demo-1-2";
  run_labels.node = "edge";
  run_labels.set_extra("team", "t");
  run_labels.set_extra("owner", "run");
  run = scope_emitter_to_member(run, run_labels);

  Labels mine;
  mine.member = "worker";
  mine.node = "own";
  mine.set_extra("owner", "member");
  const auto worker = scope_emitter_to_member(run, mine);
  EXPECT_EQ(worker.labels.run_id, "demo-1-2");  // absent: taken from the run
  EXPECT_EQ(worker.labels.node, "own");         // given: kept
  EXPECT_EQ(worker.labels.member, "worker");
  ASSERT_EQ(worker.labels.extra.size(), 2u);  // own entries first, then the run's missing ones
  EXPECT_EQ(worker.labels.extra[0],
            (std::pair<std::string, base::JsonBox>{"owner", Json("member")}));
  EXPECT_EQ(worker.labels.extra[1], (std::pair<std::string, base::JsonBox>{"team", Json("t")}));
  EXPECT_EQ(run.labels, run_labels);  // the run's copy is left as it was
  EXPECT_EQ(worker.sink, run.sink);
}

TEST(JoinEventName, SanitizesAndBoundsTo128Bytes) {
  EXPECT_EQ(sanitize_session_part("a b/c\xC3\xA9.d_e-f"), "a-b-c-.d_e-f");
  EXPECT_EQ(join_event_name("demo-1-2", "worker"), "demo-1-2.worker");
  EXPECT_EQ(join_event_name("", "..."), std::nullopt);
  EXPECT_EQ(join_event_name("", "w"), "w");

  const std::string a(60, 'a');
  const std::string b_fit(128 - 61, 'b');
  EXPECT_EQ(join_event_name(a, b_fit), a + "." + b_fit);

  const auto long_name = join_event_name(a, b_fit + "b");
  ASSERT_TRUE(long_name);
  EXPECT_EQ(long_name->size(), 128u);
  EXPECT_EQ((*long_name)[111], '-');
  EXPECT_EQ(long_name->substr(0, 56), std::string(55, 'a') + ".");
  EXPECT_NE(long_name->find_first_of("0123456789abcdef", 112), std::string::npos);

  // A short member keeps whole; the stream gives up its head.
  const auto short_member = join_event_name(std::string(200, 's'), "w");
  ASSERT_TRUE(short_member);
  EXPECT_EQ(short_member->substr(0, 111), std::string(109, 's') + ".w");
  // A short stream keeps whole; the member gives up its tail.
  const auto short_stream = join_event_name("r", std::string(200, 'm'));
  ASSERT_TRUE(short_stream);
  EXPECT_EQ(short_stream->substr(0, 111), "r." + std::string(109, 'm'));
}

TEST_F(EmitterTest, PayloadIsRedactedBoundedAndMadeAnObject) {
  auto emitter = make_with_stdout_capture(quillmere::SecretValues({"sk-123456789"}));
  Labels labels;
  labels.run_id = "sk-123456789";  // labels are written as they are
  emitter = scope_emitter_to_member(emitter, labels);

  const Envelope e = emit_event(
      emitter, EventKind::TurnMessage,
      Json{{"text", std::string(5000, 'x')}, {"deep", {{"list", {"key=sk-123456789"}}}}});
  EXPECT_EQ(e.payload["text"].get<std::string>().size(), 4096u);
  EXPECT_EQ(e.payload["truncated"], true);
  EXPECT_EQ(e.payload["deep"]["list"][0], "key=[redacted]");
  EXPECT_EQ(e.labels.run_id, "sk-123456789");

  for (const Json& payload : {Json("text"), Json(3), Json::array({1}), Json(nullptr)}) {
    EXPECT_EQ(emit_event(emitter, EventKind::CronFired, payload).payload, Json::object());
  }
  const auto lines = file_lines();
  EXPECT_EQ(lines[0]["labels"]["run_id"], "sk-123456789");
  EXPECT_EQ(lines[0]["payload"]["deep"]["list"][0], "key=[redacted]");
}

TEST_F(EmitterTest, SecretsOfTheEnvironmentAreCollectedWhenTheEmitterIsBuilt) {
  ::setenv("EMITTER_TEST_API_KEY", "value-of-the-api-key", 1);
  auto file = EventsFile::open(events_path_);
  ASSERT_TRUE(file);
  auto emitter =
      new_event_emitter("r", TeeWriter(std::move(*file), std::make_unique<StringWriter>(out_)));
  ::unsetenv("EMITTER_TEST_API_KEY");
  const Envelope e = emit_event(emitter, EventKind::TurnMessage,
                                Json{{"text", "the key is value-of-the-api-key."}});
  EXPECT_EQ(e.payload["text"], "the key is [redacted].");
}

TEST_F(EmitterTest, LabelEntriesFoldIntoNamedLabels) {
  auto run = make_with_stdout_capture();
  Labels labels;
  labels.run_id = "r";
  labels.set_extra("node", "edge");
  labels.set_extra("round", "3");
  auto emitter = scope_emitter_to_member(run, labels);
  // round given as text makes the read-back fail: the labels go out as they were.
  Envelope e = emit_event(emitter, EventKind::GraphStarted, Json::object());
  EXPECT_FALSE(e.labels.node);
  EXPECT_EQ(e.labels.extra.size(), 2u);

  labels.extra.clear();
  labels.set_extra("team", "t");
  labels.set_extra("node", "edge");
  emitter = scope_emitter_to_member(run, labels);
  e = emit_event(emitter, EventKind::GraphStarted, Json::object());
  EXPECT_EQ(e.labels.node, "edge");
  std::string written;
  write_labels_json(written, e.labels);
  EXPECT_EQ(written, R"({"run_id":"r","node":"edge","team":"t"})");
}

}  // namespace
}  // namespace tessaloom
