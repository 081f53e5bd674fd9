// Harness-server routes and payloads, and the warm pool's names and files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "base/fs/file_read.hpp"
#include "base/json/json.hpp"
#include "base/testing/temp_dir.hpp"
#include "driver/domain/control/pool_records.hpp"
#include "driver/domain/control/server_api.hpp"
#include "driver/domain/harness/harness_registry.hpp"
#include "driver/io/control/dialogue_report.hpp"
#include "driver/io/control/live_turn.hpp"
#include "driver/io/control/server_pool.hpp"
#include "driver/testing/recordings.hpp"

namespace bridlewick {
namespace {

using base::Json;

TEST(ServerApi, IdsFromAnswersAndTheClientId) {
  EXPECT_EQ(session_id_from_answer(R"({"data":{"id":"abc"}})"), "abc");
  EXPECT_EQ(session_id_from_answer(R"({"id":"abc"})"), "abc");
  EXPECT_EQ(session_id_from_answer(R"({"data":"x","id":"abc"})"), std::nullopt);
  EXPECT_EQ(session_id_from_answer(R"({"id":".."})"), std::nullopt);
  EXPECT_EQ(session_id_from_answer("{\"id\":\"" + std::string(129, 'a') + "\"}"), std::nullopt);
  EXPECT_EQ(session_id_from_answer("not json"), std::nullopt);
  EXPECT_EQ(check_event_id("a/b").error(), "`a/b` carries characters no id may put in a path");
  EXPECT_EQ(check_event_id("").error(), "`` is not a usable id (empty or over 128 characters)");
  EXPECT_EQ(check_event_id("...").error(), "`...` traverses rather than names a resource");

  const std::string id = server_client_id("crush", 4242);
  EXPECT_EQ(id, server_client_id("crush", 4242));
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[8], '-');
  EXPECT_EQ(id[13], '-');
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(id[19], '8');
  EXPECT_EQ(id[23], '-');
}

TEST(ServerApi, EventsOfBothFamilies) {
  auto session = [](const char* payload) {
    return parse_server_event(payload, ServerApi::Session);
  };
  auto workspace = [](const char* payload) {
    return parse_server_event(payload, ServerApi::Workspace);
  };
  EXPECT_TRUE(std::holds_alternative<IgnoredEvent>(
      session(R"({"type":"permission.asked","data":{"id":"p","sessionID":"a/b"}})")));
  auto only_request_id = session(R"({"type":"permission.asked","data":{"requestID":"p"}})");
  ASSERT_TRUE(std::holds_alternative<PermissionRequestEvent>(only_request_id));
  EXPECT_EQ(std::get<PermissionRequestEvent>(only_request_id).session_id, std::nullopt);
  EXPECT_TRUE(std::holds_alternative<IgnoredEvent>(
      session(R"({"type":"permission","data":{"id":7,"requestID":"p"}})")));
  EXPECT_EQ(
      std::get<TextEvent>(session(R"({"type":"session.next.text.ended","data":{"text":"a"}})"))
          .text,
      "a");
  EXPECT_TRUE(std::holds_alternative<TurnFinishedEvent>(session(R"({"type":"session.idle"})")));
  EXPECT_TRUE(std::holds_alternative<IgnoredEvent>(session("[1]")));
  EXPECT_TRUE(std::holds_alternative<SubscribedEvent>(
      session(R"({"id":"evt_1","type":"server.connected","data":{}})")));
  EXPECT_TRUE(std::holds_alternative<IgnoredEvent>(workspace(R"({"type":"server.connected"})")));
  EXPECT_TRUE(
      std::holds_alternative<PromptAdmittedEvent>(workspace(R"({"type":"message","payload":7})")));
  auto numbered =
      workspace(R"({"type":"permission_request","payload":{"payload":{"id":"q","session_id":5}}})");
  ASSERT_TRUE(std::holds_alternative<PermissionRequestEvent>(numbered));
  EXPECT_EQ(std::get<PermissionRequestEvent>(numbered).session_id, std::nullopt);
  EXPECT_TRUE(std::holds_alternative<IgnoredEvent>(
      workspace(R"({"type":"session.next.text.ended","data":{"text":"a"}})")));

  // Another session's events never steer this turn.
  const ServerSessionHandle mine = SessionHandle{"s1"};
  EXPECT_FALSE(
      event_is_for_session(session(R"({"type":"session.idle","data":{"sessionID":"s2"}})"), mine));
  EXPECT_TRUE(
      event_is_for_session(session(R"({"type":"session.idle","data":{"sessionID":"s1"}})"), mine));

  PermissionRequestEvent other{"p", "s2", Json{{"id", "p"}}};
  EXPECT_EQ(permission_answer_request(mine, other, false), std::nullopt);
  const ServerSessionHandle ws = WorkspaceHandle{"w", "s1", "c"};
  auto grant = permission_answer_request(ws, other, true);
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->path, "/v1/workspaces/w/permissions/grant?client_id=c");
  EXPECT_EQ(grant->body, R"({"action":"deny","permission":{"id":"p"}})");
  EXPECT_EQ(prompt_request(ws, "hi").body, R"({"prompt":"hi","session_id":"s1"})");
  EXPECT_EQ(interrupt_request(mine).path, "/api/session/s1/interrupt");
}

// How opencode 1.18 ends a turn on its event stream: the step that ends other than in tool calls
// ends it, a failed step ends it in failure, and no session.idle follows. Every step that ends
// says what it was billed, and a reading that cannot be a count or a cost is none. The lines are
// the recorded server's (serve-events-turn.txt), cut to the members read; the failed step is what
// the same server sent when its model could not be reached.
TEST(ServerApi, SessionTurnEndsAsOpencodeTellsThem) {
  struct Case {
    const char* payload;
    bool ends;
    std::optional<std::string> failure;
    std::optional<Usage> usage;
  };
  const Usage recorded{12, 7, 0, 0, 0.0};
  const Case cases[] = {
      {R"({"id":"evt_27ebf4d56001ZPiyd3rYuO2IFl","type":"session.next.step.ended","data":{"sessionID":"ses_d8140dfe1ffeQSmnl6h1HfQCAM","finish":"tool-calls","cost":0,"tokens":{"input":12,"output":7,"reasoning":0,"cache":{"read":0,"write":0}}}})",
       false, std::nullopt, recorded},
      {R"({"id":"evt_27ebf51840019IRfkKnTAFNYcp","type":"session.next.step.ended","data":{"sessionID":"ses_d8140dfe1ffeQSmnl6h1HfQCAM","finish":"stop","cost":0,"tokens":{"input":12,"output":7,"reasoning":0,"cache":{"read":0,"write":0}}}})",
       true, std::nullopt, recorded},
      {R"({"type":"session.next.step.ended","data":{"finish":"length"}})", true, std::nullopt,
       std::nullopt},
      {R"({"type":"session.next.step.ended","data":{"tokens":{"input":1}}})", false, std::nullopt,
       Usage{1, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {R"({"type":"session.next.step.ended","data":{"finish":7}})", false, std::nullopt,
       std::nullopt},
      {R"({"type":"session.next.step.ended","data":{"finish":"stop","cost":-2.0,"tokens":{"input":-5,"output":1.5,"cache":{"read":4}}}})",
       true, std::nullopt, Usage{std::nullopt, std::nullopt, 4, std::nullopt, std::nullopt}},
      {R"({"type":"session.next.step.failed","data":{"sessionID":"ses_d80ff252fffeQ6ICCcYtyFNSUx","error":{"type":"unknown","message":"HTTP transport failed"}}})",
       true, "HTTP transport failed", std::nullopt},
      {R"({"type":"session.next.step.failed","data":{"error":"quota gone","tokens":{"input":3,"output":0}}})",
       true, "quota gone", Usage{3, 0, std::nullopt, std::nullopt, std::nullopt}},
      {R"({"type":"session.next.step.failed","data":{}})", true, "the step failed and said no more",
       std::nullopt},
      {R"({"type":"session.next.step.started","data":{"sessionID":"s"}})", false, std::nullopt,
       std::nullopt},
      {R"({"type":"session.idle","data":{"sessionID":"s"}})", true, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const ServerEvent event = parse_server_event(c.payload, ServerApi::Session);
    const auto* finished = std::get_if<TurnFinishedEvent>(&event);
    EXPECT_EQ(finished != nullptr, c.ends);
    std::optional<Usage> usage;
    if (finished != nullptr) {
      EXPECT_EQ(finished->failure, c.failure);
      usage = finished->usage;
    } else if (const auto* step = std::get_if<StepEndedEvent>(&event)) {
      usage = step->usage;
    }
    EXPECT_EQ(usage, c.usage);
  }
  // The workspace routes end at run_complete only.
  EXPECT_TRUE(std::holds_alternative<IgnoredEvent>(parse_server_event(
      R"({"type":"session.next.step.ended","data":{"finish":"stop"}})", ServerApi::Workspace)));
}

// The turn's folder goes into the query whole, whatever it holds: a folder whose name holds a
// query's own signs, spaces or bytes beyond ASCII is still that folder, not a second parameter.
TEST(ServerApi, TheLocationRequestNamesTheWholeFolder) {
  struct Case {
    const char* folder;
    const char* path;
  };
  const Case cases[] = {
      {"/home/dev/work/proj", "/api/location?location%5Bdirectory%5D=%2Fhome%2Fdev%2Fwork%2Fproj"},
      {"/w/a b&c=d#e", "/api/location?location%5Bdirectory%5D=%2Fw%2Fa%20b%26c%3Dd%23e"},
      {"/w/f\xc3\xbcr_x-1.2~", "/api/location?location%5Bdirectory%5D=%2Fw%2Ff%C3%BCr_x-1.2~"},
      {"/w/100%", "/api/location?location%5Bdirectory%5D=%2Fw%2F100%25"},
  };
  for (const Case& c : cases) {
    const HttpRequest request = location_request(c.folder);
    EXPECT_EQ(request.method, HttpMethod::Get);
    EXPECT_EQ(request.path, c.path);
    EXPECT_EQ(request.body, std::nullopt);
  }
}

// A prompt of a session the real server opened for an earlier prompt, as its stream told it: the
// stream opens with `server.connected` (the driver posts the prompt only after it), then the
// admission, the text and the step that ends the turn.
TEST(ServerApi, ARecordedContinuedTurnReadsAsOneTurn) {
  const std::string recording =
      bridlewick::testing::read_recording("opencode/serve-events-continued-turn.jsonl");
  std::vector<ServerEvent> events;
  for (std::size_t at = 0; at < recording.size();) {
    const std::size_t end = std::min(recording.find('\n', at), recording.size());
    if (end > at)
      events.push_back(parse_server_event(recording.substr(at, end - at), ServerApi::Session));
    at = end + 1;
  }
  ASSERT_EQ(events.size(), 8u);
  EXPECT_TRUE(std::holds_alternative<SubscribedEvent>(events.front()));
  EXPECT_TRUE(std::holds_alternative<PromptAdmittedEvent>(events[1]));
  const ServerSessionHandle session = SessionHandle{"ses_d7b8d5289ffea05zXJRNMv5d2N"};
  std::string text;
  std::size_t ends = 0;
  for (const ServerEvent& event : events) {
    EXPECT_TRUE(event_is_for_session(event, session));
    if (const auto* piece = std::get_if<TextEvent>(&event)) text += piece->text;
    ends += std::holds_alternative<TurnFinishedEvent>(event) ? 1 : 0;
  }
  EXPECT_EQ(text, "Reply to a conversation of 3 message(s).");
  EXPECT_EQ(ends, 1u);
  const auto& finished = std::get<TurnFinishedEvent>(events.back());
  EXPECT_TRUE(finished.by_step);
  EXPECT_EQ(finished.failure, std::nullopt);
  EXPECT_EQ(finished.usage, (Usage{12, 7, 0, 0, 0.0}));
}

// A text is what its pieces said until its end tells it whole, which then stands in their place:
// a turn stopped mid-answer keeps the words it streamed, as the real server's stream of a stopped
// turn held them when the server no longer ran the session (its `text.ended` came later). Before,
// only a text's end counted, and such a turn had no text.
TEST(ServerApi, ATurnsTextIsItsPiecesUntilItsEndTellsItWhole) {
  std::vector<std::string> lines;
  std::istringstream recording(
      bridlewick::testing::read_recording("opencode/serve-events-interrupted-mid-answer.jsonl"));
  for (std::string line; std::getline(recording, line);) lines.push_back(line);
  auto text_of = [&](std::size_t count) {
    ServerTurnText text;
    for (std::size_t i = 0; i < count; ++i) {
      const ServerEvent event = parse_server_event(lines[i], ServerApi::Session);
      if (const auto* piece = std::get_if<TextEvent>(&event)) text.add(*piece);
      if (const auto* delta = std::get_if<TextDeltaEvent>(&event)) text.add(*delta);
    }
    return text.joined();
  };
  const auto delta = std::ranges::find_if(
      lines, [](const std::string& line) { return line.find("text.delta") != std::string::npos; });
  ASSERT_NE(delta, lines.end());
  const auto through_delta = static_cast<std::size_t>(delta - lines.begin()) + 1;
  EXPECT_EQ(text_of(through_delta), "First words of the answer");
  EXPECT_EQ(text_of(lines.size()), "First words of the answer");

  auto piece = [](const char* message, const char* text) {
    return std::optional<std::string>(std::string(message) + "/" + text);
  };
  ServerTurnText text;
  text.add(TextDeltaEvent{"Hel", std::nullopt, piece("m1", "text-0")});
  text.add(TextDeltaEvent{"lo", std::nullopt, piece("m1", "text-0")});
  text.add(TextDeltaEvent{" the", std::nullopt, piece("m2", "text-0")});
  text.add(TextEvent{"Hello.", std::nullopt, piece("m1", "text-0")});
  text.add(TextDeltaEvent{" rest", std::nullopt, piece("m2", "text-0")});
  EXPECT_EQ(text.joined(), "Hello. the rest");
  text.add(TextEvent{" The end.", std::nullopt, std::nullopt});
  EXPECT_EQ(text.joined(), "Hello. the rest The end.");
}

TEST(PoolRecords, KeysLaunchesAndFileBytes) {
  const std::string key = server_pool_key("open code/ü", {{"B", "2"}, {"A", std::nullopt}}, {});
  EXPECT_TRUE(key.starts_with("opencode-")) << key;
  EXPECT_EQ(key.size(), 9u + 16u);
  EXPECT_EQ(key, server_pool_key("open code/ü", {{"A", std::nullopt}, {"B", "2"}}, {}));
  EXPECT_NE(key, server_pool_key("open code/ü", {{"A", ""}, {"B", "3"}}, {}));

  const ServerLaunch& crush = *find_harness_descriptor("crush")->server;
  auto plan = render_launch_argv("/bin/crush", crush, {}, UnixSocketAddress{"/s/server.sock"});
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->argv.words(),
            (std::vector<std::string>{"/bin/crush", "server", "-H", "unix:///s/server.sock"}));
  EXPECT_EQ(render_launch_argv("/bin/crush", crush, {}, TcpAddress{80}).error(),
            "a `Tcp` address cannot back a server declared as `UnixSocket`");
  EXPECT_EQ(expand_launch_argv({"{address}{address}"}, StdioAddress{}),
            std::vector<std::string>{""});

  ServerRecord record{7,
                      "123",
                      {"/bin/crush", "server", "-H", "unix:///other.sock"},
                      UnixSocketAddress{"/other.sock"},
                      {}};
  EXPECT_TRUE(same_launch(*plan, record));
  record.argv[0] = "/usr/bin/crush";
  EXPECT_FALSE(same_launch(*plan, record));

  const std::string text = *server_record_text(record);
  EXPECT_EQ(text,
            "{\n  \"pid\": 7,\n  \"identity\": \"123\",\n  \"argv\": [\n    \"/usr/bin/crush\",\n  "
            "  \"server\",\n"
            "    \"-H\",\n    \"unix:///other.sock\"\n  ],\n  \"address\": {\n    \"transport\": "
            "\"unix-socket\",\n"
            "    \"path\": \"/other.sock\"\n  },\n  \"idle_since\": null\n}\n");
  EXPECT_EQ(parse_server_record(text), record);
  EXPECT_TRUE(parse_server_record(R"([7,"1",["x"],{"transport":"tcp","port":9}])"));
  for (
      const char* broken :
      {R"({"pid":0,"identity":"1","argv":["x"],"address":{"transport":"stdio"}})",
       R"({"pid":1,"identity":"","argv":["x"],"address":{"transport":"stdio"}})",
       R"({"pid":1,"identity":"1","argv":[" "],"address":{"transport":"stdio"}})",
       R"({"pid":1,"identity":"1","argv":["x"],"address":{"transport":"tcp","port":0}})",
       R"({"pid":1,"identity":"1","argv":["x"],"address":{"transport":"unix-socket","path":"rel"}})",
       R"({"pid":1,"pid":1,"identity":"1","argv":["x"],"address":{"transport":"stdio"}})"}) {
    EXPECT_FALSE(parse_server_record(broken)) << broken;
  }
  EXPECT_EQ(lease_holder_text(LeaseHolder{5, "9"}), R"({"pid":5,"identity":"9"})");
  EXPECT_EQ(parse_lease_holder(R"([5,"9"])"), (LeaseHolder{5, "9"}));
}

// A lease names the turn its holder runs once the session is open, so that a scan that finds the
// holder gone can stop that turn; a turn that cannot be read leaves the holder counted.
TEST(ServerPool, ALeaseNamesItsTurn) {
  const LeaseHolder session{5, "9", LeaseTurn{TcpAddress{4242}, SessionHandle{"ses_1"}}};
  EXPECT_EQ(lease_holder_text(session),
            R"({"pid":5,"identity":"9","turn":{"address":{"transport":"tcp","port":4242},)"
            R"("session_id":"ses_1"}})");
  const LeaseHolder workspace{
      5, "9",
      LeaseTurn{UnixSocketAddress{"/s.sock"},
                WorkspaceHandle{"ws-1", "cs-1", "0123abcd-0000-4000-8000-000000000000"}}};
  for (const LeaseHolder& holder : {session, workspace}) {
    EXPECT_EQ(parse_lease_holder(lease_holder_text(holder)), holder) << lease_holder_text(holder);
  }
  EXPECT_EQ(parse_lease_holder(R"([5,"9",{"address":{"transport":"tcp","port":1},)"
                               R"("session_id":"s"}])"),
            (LeaseHolder{5, "9", LeaseTurn{TcpAddress{1}, SessionHandle{"s"}}}));
  for (
      const char* unusable : {
          R"({"pid":5,"identity":"9","turn":{"address":{"transport":"tcp","port":1},"session_id":"../x"}})",
          R"({"pid":5,"identity":"9","turn":{"address":{"transport":"stdio"},"session_id":"s"}})",
          R"({"pid":5,"identity":"9","turn":{"session_id":"s"}})",
          R"({"pid":5,"identity":"9","turn":{"address":{"transport":"tcp","port":1},"session_id":"s","workspace_id":"w"}})",
          R"({"pid":5,"identity":"9","turn":null})",
      }) {
    EXPECT_EQ(parse_lease_holder(unusable), (LeaseHolder{5, "9"})) << unusable;
  }

  EXPECT_EQ(active_sessions_request().path, "/api/session/active");
  EXPECT_EQ(session_runs_a_turn(R"({"data":{"ses_1":{"type":"running"}}})", "ses_1"), true);
  EXPECT_EQ(session_runs_a_turn(R"({"data":{}})", "ses_1"), false);
  EXPECT_EQ(session_runs_a_turn(R"({"data":[]})", "ses_1"), std::nullopt);
  EXPECT_EQ(session_runs_a_turn("not json", "ses_1"), std::nullopt);
}

// A scan that cannot rewrite the record (a folder where its staging file goes, as a full disk or
// a read-only folder would fail it) still counts the leases it read: a live lease keeps the
// server, however long ago the record says it went idle, and the scan says so once. Leases it
// cannot look at keep the server too.
TEST(ServerPool, AScanThatCannotWriteStillSeesItsLeases) {
  base::testing::TempDir dir{"pool"};
  std::filesystem::create_directories(dir.path() / "leases");
  ServerRecord record{static_cast<std::uint32_t>(::getpid()),
                      *read_process_identity(::getpid()),
                      {"x"},
                      TcpAddress{1},
                      std::optional<std::uint64_t>(100)};
  ASSERT_TRUE(write_server_record(dir.path(), record));
  std::ofstream(dir.path() / "leases" / "mine.lease")
      << lease_holder_text(LeaseHolder{record.pid, record.identity});
  std::filesystem::create_directories(dir.path() / "server.json.tmp" / "in-the-way");
  std::vector<std::string> warnings;
  PoolSettings settings{[] { return std::int64_t{100000}; }, std::chrono::milliseconds(100),
                        [&](const std::string& line) { warnings.push_back(line); }};
  for (int scan = 0; scan < 3; ++scan) {
    auto survey = survey_server_pool(dir.path(), 60, settings);
    ASSERT_TRUE(survey);
    EXPECT_EQ(survey->live_leases, 1u);
    EXPECT_TRUE(survey->unwritten);
    EXPECT_FALSE(survey->idle_past_limit);
    auto scanned = scan_server_pool(dir.path(), 60, settings);
    ASSERT_TRUE(scanned);
    EXPECT_TRUE(*scanned);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("cannot rewrite `" + (dir.path() / "server.json").string() + "`"),
            std::string::npos)
      << warnings[0];
  EXPECT_NE(warnings[0].find("kept while a turn leases it"), std::string::npos) << warnings[0];

  // Without a lease, a record that cannot take the idle stamp is not idle yet.
  std::filesystem::remove(dir.path() / "leases" / "mine.lease");
  record.idle_since.reset();
  std::filesystem::remove_all(dir.path() / "server.json.tmp");
  ASSERT_TRUE(write_server_record(dir.path(), record));
  std::filesystem::create_directories(dir.path() / "server.json.tmp" / "in-the-way");
  auto unstamped = survey_server_pool(dir.path(), 60, settings);
  ASSERT_TRUE(unstamped);
  EXPECT_EQ(unstamped->live_leases, 0u);
  EXPECT_TRUE(unstamped->unwritten);
  EXPECT_FALSE(unstamped->idle_past_limit);

  // A leases folder that cannot be listed hides whatever leases live: never idle, even at 0.
  std::filesystem::remove_all(dir.path() / "leases");
  std::ofstream(dir.path() / "leases") << "not a folder";
  auto blind = survey_server_pool(dir.path(), 0, settings);
  ASSERT_TRUE(blind);
  EXPECT_FALSE(blind->leases_seen);
  EXPECT_FALSE(blind->idle_past_limit);
  EXPECT_TRUE(blind->record);
}

TEST(ServerPool, DirectoryLeasesAndIdleClock) {
  auto env = [](std::map<std::string, std::string> values) {
    return [values](const char* name) -> std::optional<std::string> {
      auto it = values.find(name);
      return it == values.end() ? std::nullopt : std::optional(it->second);
    };
  };
  EXPECT_EQ(server_pool_dir(env({{"XDG_STATE_HOME", ""}, {"HOME", "/h"}})),
            "/h/.local/state/bridlewick/servers");
  EXPECT_EQ(server_pool_dir(env({{"XDG_STATE_HOME", "/x"}})), "/x/bridlewick/servers");
  EXPECT_EQ(server_pool_dir(env({{"HOME", ""}})), std::nullopt);
  EXPECT_TRUE(read_process_identity(::getpid()));

  base::testing::TempDir dir{"pool"};
  std::filesystem::create_directories(dir.path() / "leases");
  // A record of this very process stands in for a server; a dead holder's lease is dropped.
  ServerRecord record{static_cast<std::uint32_t>(::getpid()),
                      *read_process_identity(::getpid()),
                      {"x"},
                      TcpAddress{1},
                      {}};
  ASSERT_TRUE(write_server_record(dir.path(), record));
  std::ofstream(dir.path() / "leases" / "dead.lease") << R"({"pid":999999,"identity":"1"})";
  std::int64_t now = 500;
  PoolSettings timers{[&] { return now; }, std::chrono::milliseconds(100), {}};
  auto scanned = scan_server_pool(dir.path(), 60, timers);
  ASSERT_TRUE(scanned && *scanned);
  EXPECT_EQ((*scanned)->idle_since, std::optional<std::uint64_t>(500));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "leases" / "dead.lease"));
  now = 559;
  EXPECT_TRUE(*scan_server_pool(dir.path(), 60, timers));
  // A live lease clears the idle clock.
  std::ofstream(dir.path() / "leases" / "mine.lease")
      << lease_holder_text(LeaseHolder{record.pid, record.identity});
  EXPECT_EQ((*scan_server_pool(dir.path(), 60, timers))->idle_since, std::nullopt);

  // A record whose process is gone is deleted.
  record.pid = 999999;
  ASSERT_TRUE(write_server_record(dir.path(), record));
  EXPECT_FALSE(*scan_server_pool(dir.path(), 60, timers));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "server.json"));
}

TEST(DialogueReport, AModelMismatchRefusesTheTurn) {
  LiveTurn live(ControlMechanism::CodexAppServer, [](const std::string&) {});
  JsonRpcDialogue dialogue;
  dialogue.mechanism = ControlMechanism::CodexAppServer;
  dialogue.model = "m1";
  jsonrpc_initialize(dialogue);
  drive_jsonrpc_dialogue(dialogue, R"({"id":1,"result":{}})");
  drive_jsonrpc_dialogue(dialogue, R"({"id":2,"result":{"thread":{"id":"t"},"model":"m2"}})");
  live.set_turn_mechanism(std::move(dialogue), ControlMechanism::CodexAppServer);
  RunResult result;
  result.harness_id = "codex";
  result.exit_code = 0;
  report_dialogue_turn(result, live);
  EXPECT_EQ(result.status, TurnStatus::Nonzero);
  EXPECT_EQ(result.failure_kind, FailureKind::ModelMismatch);
  EXPECT_EQ(result.session_id, "t");
  EXPECT_EQ(result.observed_model, "m2");
  EXPECT_EQ(
      result.error,
      "harness `codex` reported it would run this turn under \"m2\", not the requested \"m1\", so "
      "the turn was refused before it started");
  live.end_turn_control();
  RunResult untouched;
  report_dialogue_turn(untouched, live);
  EXPECT_EQ(untouched.session_id, std::nullopt);
}

// A dialogue our stop was taken on is cancelled whatever the harness said of its end and however
// the tool's child ended, with the words it streamed before the stop: as the real codex and
// copilot printed a turn stopped once its answer began (codex's turn "interrupted", copilot's
// prompt answered "cancelled"). One stopped before its prompt went out never ran. Before, a
// stopped turn with text ended `ok`, its cut words as the answer.
TEST(DialogueReport, AStoppedDialogueIsCancelledWithWhatItHadSaid) {
  const struct {
    const char* name;
    ControlMechanism mechanism;
    const char* recording;
    const char* stop_after;  // the stop comes once the harness printed a line holding this
    TurnStatus child;        // how the tool's child ended
    std::optional<std::string> text;
    std::string error;
    std::uint32_t attempts;
  } cases[] = {
      {"codex", ControlMechanism::CodexAppServer, "codex/app-server-interrupted-with-text.jsonl",
       "item/agentMessage/delta", TurnStatus::Ok, "First words of the answer",
       "harness `codex` stopped its turn on an interrupt after it had begun its answer; its text "
       "is what it had said by then",
       1},
      {"copilot", ControlMechanism::AcpCancel, "copilot/acp-cancelled-with-text.jsonl",
       "agent_message_chunk", TurnStatus::Ok, "First words of the answer",
       "harness `copilot` stopped its turn on an interrupt after it had begun its answer; its "
       "text is what it had said by then",
       1},
      {"codex before its prompt", ControlMechanism::CodexAppServer,
       "codex/app-server-interrupted-with-text.jsonl", nullptr, TurnStatus::Cancelled, std::nullopt,
       "harness `codex` was stopped on an interrupt as it started, before its prompt went out", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveTurn live(c.mechanism, [](const std::string&) {});
    JsonRpcDialogue dialogue;
    dialogue.mechanism = c.mechanism;
    jsonrpc_initialize(dialogue);
    if (c.stop_after == nullptr) {
      EXPECT_EQ(jsonrpc_interrupt(dialogue, std::nullopt).kind, DialogueInterrupt::Kind::Held);
    }
    std::istringstream recorded(bridlewick::testing::read_recording(c.recording));
    for (std::string line; std::getline(recorded, line);) {
      drive_jsonrpc_dialogue(dialogue, line);
      if (c.stop_after != nullptr && line.find(c.stop_after) != std::string::npos &&
          !dialogue.stopped) {
        EXPECT_EQ(jsonrpc_interrupt(dialogue, std::nullopt).kind, DialogueInterrupt::Kind::Frame);
      }
    }
    EXPECT_EQ(dialogue.phase, DialoguePhase::Finished);
    live.set_turn_mechanism(std::move(dialogue), c.mechanism);
    RunResult result;
    result.harness_id = c.mechanism == ControlMechanism::AcpCancel ? "copilot" : "codex";
    result.status = c.child;
    result.attempts = 1;
    report_dialogue_turn(result, live);
    EXPECT_EQ(result.status, TurnStatus::Cancelled);
    EXPECT_EQ(result.text, c.text);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.attempts, c.attempts);
    EXPECT_EQ(result.failure_kind, std::nullopt);
  }
}

}  // namespace
}  // namespace bridlewick
