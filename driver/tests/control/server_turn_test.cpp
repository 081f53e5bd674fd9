// Server-backed turns against the stand-in's harness servers, leased from a warm pool in a
// scratch state directory; every pooled server a test starts is stopped by the test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/fs/file_read.hpp"
#include "base/json/json.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
#include "driver/domain/harness/harness_registry.hpp"
#include "driver/io/control/http_client.hpp"
#include "driver/io/control/live_turn.hpp"
#include "driver/io/control/pool_keeper.hpp"
#include "driver/io/control/server_exchanges.hpp"
#include "driver/io/control/server_pool.hpp"
#include "driver/io/control/server_turn.hpp"
#include "driver/io/stand_in/mock_harness.hpp"
#include "driver/testing/dir_modes.hpp"
#include "driver/testing/mock_harness_bin.hpp"
#include "driver/testing/recordings.hpp"

namespace bridlewick {
namespace {

namespace fs = std::filesystem;
using base::Json;

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  socklen_t length = sizeof sin;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &length);
  ::close(fd);
  return ntohs(sin.sin_port);
}

class ServerTurn : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_.install_all();
    settings_.pool_dir = state_.path() / "servers";
    settings_.timers.readiness_cap = std::chrono::seconds(10);
    settings_.timers.probe_pause = std::chrono::milliseconds(20);
    settings_.timers.stream_timeout = std::chrono::milliseconds(200);
    settings_.timers.pool.now_secs = [this] { return now_.load(); };
    settings_.warn = [this](const std::string& line) { warnings_.push_back(line); };
    live_->set_server_interrupt_poster(post_server_interrupt);
  }

  void TearDown() override {
    // Stop every server the tests started: an idle timeout of 0 stops at the first scan.
    std::error_code ec;
    for (fs::directory_iterator it(*settings_.pool_dir, ec), end; !ec && it != end;
         it.increment(ec)) {
      auto lock = lock_server_pool(it->path());
      if (lock) (void)scan_server_pool(it->path(), 0, settings_.timers.pool);
    }
  }

  RunResult run(const char* harness, std::string_view prompt, PermissionMode mode,
                std::optional<std::string> model = {},
                std::chrono::nanoseconds timeout = std::chrono::seconds(20)) {
    ServerTurnCandidate candidate{find_harness_descriptor(harness),
                                  (bin_.bin_dir() / harness).string(), model, timeout};
    const auto api =
        std::string_view(harness) == "opencode" ? ServerApi::Session : ServerApi::Workspace;
    return run_server_turn(api, *live_, candidate, prompt, state_.path().string(), mode, settings_);
  }

  fs::path server_dir(const char* harness) {
    const HarnessDescriptor* d = find_harness_descriptor(harness);
    EnvList env;
    for (const EnvPair& pair : d->server->env)
      env.emplace_back(std::string(pair.name), std::string(pair.value));
    return *settings_.pool_dir / server_pool_key(harness, env, {});
  }

  std::string requests(const char* harness) {
    return base::read_file(server_dir(harness) / "requests.log").value_or("");
  }

  static std::size_t count_of(const std::string& text, std::string_view what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
      ++count;
    return count;
  }

  std::optional<ServerRecord> record(const char* harness) {
    auto text = base::read_file(server_dir(harness) / "server.json");
    if (!text) return std::nullopt;
    auto parsed = parse_server_record(*text);
    return parsed ? std::optional(*parsed) : std::nullopt;
  }

  base::testing::TempDir state_{"pool"};
  testing::MockHarnessBin bin_;
  ServerTurnSettings settings_;
  std::atomic<std::int64_t> now_{1000000};
  std::vector<std::string> warnings_;
  std::shared_ptr<LiveTurn> live_ = std::make_shared<LiveTurn>(ControlMechanism::OpencodeHttp);
};

TEST_F(ServerTurn, OpencodeTurnFollowsItsOwnSessionAndReusesTheWarmServer) {
  RunResult first =
      run("opencode", "ask first", PermissionMode::Edit, "anthropic/claude-haiku-4-5");
  EXPECT_EQ(first.status, TurnStatus::Ok) << first.error.value_or("");
  EXPECT_EQ(first.text, "echo: ask first");
  EXPECT_EQ(first.text_source, "http:opencode-http");
  EXPECT_EQ(first.session_id, "ses-1");
  const std::string log = requests("opencode");
  EXPECT_NE(log.find(R"(POST /api/session {"location":{"directory":")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("model":{"providerID":"anthropic","id":"claude-haiku-4-5"}})"),
            std::string::npos);
  EXPECT_NE(log.find(R"(POST /api/session/ses-1/permission/perm-1/reply {"reply":"reject"})"),
            std::string::npos)
      << log;
  auto warm = record("opencode");
  ASSERT_TRUE(warm);
  EXPECT_EQ(warm->idle_since, std::optional<std::uint64_t>(1000000));

  now_ += 30;
  RunResult second = run("opencode", "again", PermissionMode::Bypass);
  EXPECT_EQ(second.status, TurnStatus::Ok) << second.error.value_or("");
  EXPECT_EQ(second.session_id, "ses-2");
  ASSERT_TRUE(record("opencode"));
  EXPECT_EQ(record("opencode")->pid, warm->pid);

  // Idle from the second release on; a scan a full idle timeout later stops it.
  now_ += 60;
  {
    auto lock = lock_server_pool(server_dir("opencode"));
    ASSERT_TRUE(lock);
    auto scanned = scan_server_pool(server_dir("opencode"), 60, settings_.timers.pool);
    ASSERT_TRUE(scanned);
    EXPECT_FALSE(scanned->has_value());
  }
  EXPECT_NE(::kill(static_cast<pid_t>(warm->pid), 0), 0);
  EXPECT_FALSE(record("opencode"));
}

// The server a process of the pool started, kept by its keeper: its pid, or none.
std::optional<pid_t> kept_server(pid_t keeper) {
  const std::string children = base::read_file("/proc/" + std::to_string(keeper) + "/task/" +
                                               std::to_string(keeper) + "/children")
                                   .value_or("");
  if (children.empty()) return std::nullopt;
  return static_cast<pid_t>(std::stol(children));
}

// Whether the process has ended: gone, or a zombie whichever process it was handed to has not
// reaped yet.
bool ended(pid_t pid) {
  const std::string stat = base::read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
}

// A pooled server is kept by a copy of the driver's executable: gone without a lease for the idle
// timeout, it is stopped though no later turn comes to scan for it, and its record with it; and
// it dies with its keeper, however the keeper ends.
TEST_F(ServerTurn, AKeptServerDoesNotOutliveItsIdleTimeoutOrItsKeeper) {
  using base::testing::eventually;
  set_pool_keeper_program(testing::bridlewick_executable());
  const HarnessDescriptor& opencode = *find_harness_descriptor("opencode");
  for (const bool kill_keeper : {false, true}) {
    auto plan = render_launch_argv((bin_.bin_dir() / "opencode").string(), *opencode.server, {},
                                   TcpAddress{free_port()});
    ASSERT_TRUE(plan) << plan.error();
    auto lease = acquire_pool_lease(*settings_.pool_dir, "kept", *plan, 1);
    ASSERT_TRUE(lease) << lease.error().text;
    const ServerRecord held = lease->record();
    const pid_t keeper = static_cast<pid_t>(held.pid);
    std::optional<pid_t> server;
    ASSERT_TRUE(eventually([&] { return (server = kept_server(keeper)).has_value(); }));
    EXPECT_EQ(wait_server_ready(
                  ServerApi::Session, held.address, std::chrono::seconds(30),
                  [&held] { return pool_server_alive(held); }, settings_.timers)
                  .kind,
              ReadinessResult::Kind::Ready);
    if (kill_keeper) {
      ::kill(keeper, SIGKILL);
    } else {
      lease->release();
    }
    EXPECT_TRUE(eventually([&] { return !pool_server_alive(held); })) << kill_keeper;
    EXPECT_TRUE(eventually([&] { return ended(*server); })) << kill_keeper;
    if (!kill_keeper) {
      EXPECT_FALSE(fs::exists(*settings_.pool_dir / "kept" / "server.json"));
    }
  }
  set_pool_keeper_program(std::nullopt);
}

// A keeper that cannot look at its leases (here its pool folder's lock is taken by a folder, as a
// full disk or an unwritable pool folder would fail it) cannot tell whether its server is idle:
// once it has been blind for the idle limit it stops its server and ends, where it used to retry
// for ever. The lease is still held throughout, so only the blind scans can end it.
TEST_F(ServerTurn, AKeeperThatCannotSeeItsLeasesStopsItsServer) {
  using base::testing::eventually;
  set_pool_keeper_program(testing::bridlewick_executable());
  const HarnessDescriptor& opencode = *find_harness_descriptor("opencode");
  auto plan = render_launch_argv((bin_.bin_dir() / "opencode").string(), *opencode.server, {},
                                 TcpAddress{free_port()});
  ASSERT_TRUE(plan) << plan.error();
  auto lease = acquire_pool_lease(*settings_.pool_dir, "blind", *plan, 0);
  ASSERT_TRUE(lease) << lease.error().text;
  const ServerRecord held = lease->record();
  const pid_t keeper = static_cast<pid_t>(held.pid);
  std::optional<pid_t> server;
  ASSERT_TRUE(eventually([&] { return (server = kept_server(keeper)).has_value(); }));
  const fs::path lock = *settings_.pool_dir / "blind" / ".lock";
  fs::remove(lock);
  fs::create_directory(lock);
  EXPECT_TRUE(eventually([&] { return ended(*server); }));
  EXPECT_TRUE(eventually([&] { return ended(keeper); }));
  if (!ended(keeper)) ::kill(keeper, SIGKILL);
  fs::remove(lock);
  lease->release();
  set_pool_keeper_program(std::nullopt);
}

// The pool's directories hold the servers' sockets and leases: another user must not be able to
// replace a socket or a lease, and the missing ancestors keep the umask's default.
TEST_F(ServerTurn, PoolDirectoriesAreWritableByTheUserAlone) {
  settings_.pool_dir = state_.path() / "state" / "bridlewick" / "servers";
  const mode_t old_mask = ::umask(022);
  RunResult result = run("opencode", "ask", PermissionMode::Edit);
  ::umask(old_mask);
  EXPECT_EQ(result.status, TurnStatus::Ok) << result.error.value_or("");
  EXPECT_TRUE(fs::is_directory(server_dir("opencode") / "leases"));
  EXPECT_EQ(testing::dirs_writable_by_others(state_.path() / "state"), std::vector<std::string>{});
  EXPECT_EQ(fs::status(server_dir("opencode")).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(server_dir("opencode") / "leases").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(*settings_.pool_dir).permissions(),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                fs::perms::others_read | fs::perms::others_exec);
}

// On the session routes the redirection goes out as soon as it is armed: the interrupted turn's
// own end, which comes after it, does not end the redirected one, and the dialogue's text is its
// parts in the order they ran.
TEST_F(ServerTurn, OpencodeInterruptRedirectsAndWaitsForTheRedirectedTurn) {
  ControlReply reply = InterruptRefused{};
  std::thread interrupter([&] {
    // The turn is attached before its prompt goes out: once the server has the prompt, the
    // interrupt finds the turn in flight.
    if (base::testing::eventually(
            [&] { return requests("opencode").find("/prompt ") != std::string::npos; })) {
      reply = live_->deliver_interrupt("then this");
    }
  });
  RunResult result = run("opencode", "hold on", PermissionMode::Bypass);
  interrupter.join();
  EXPECT_EQ(reply, ControlReply(InterruptServed{ControlMechanism::OpencodeHttp, true}));
  EXPECT_EQ(result.status, TurnStatus::Ok) << result.error.value_or("");
  EXPECT_EQ(result.text, "echo: hold onecho: then this");
  const std::string log = requests("opencode");
  EXPECT_LT(log.find(R"({"prompt":{"text":"hold on"}})"),
            log.find(R"({"prompt":{"text":"then this"}})"))
      << log;
  EXPECT_NE(log.find(R"({"prompt":{"text":"then this"}})"), std::string::npos);
}

TEST_F(ServerTurn, CrushInterruptRedirectsToTheNextPrompt) {
  ControlReply reply = InterruptRefused{};
  std::thread interrupter([&] {
    // The turn is attached before its prompt goes out: once the server has the prompt, the
    // interrupt finds the turn in flight.
    if (base::testing::eventually(
            [&] { return requests("crush").find("/agent?") != std::string::npos; })) {
      reply = live_->deliver_interrupt(std::string("then this"));
    }
  });
  RunResult result = run("crush", "hold on", PermissionMode::Default);
  interrupter.join();
  EXPECT_EQ(reply, ControlReply(InterruptServed{ControlMechanism::CrushHttp, true}));
  EXPECT_EQ(result.status, TurnStatus::Ok) << result.error.value_or("");
  EXPECT_EQ(result.text_source, "http:crush-http");
  EXPECT_EQ(result.session_id, "cs-1");
  const std::string log = requests("crush");
  EXPECT_NE(log.find(R"("yolo":true})"), std::string::npos) << log;
  EXPECT_NE(log.find("/permissions/skip?client_id="), std::string::npos);
  EXPECT_NE(log.find("/agent/sessions/cs-1/cancel?client_id="), std::string::npos);
  EXPECT_NE(log.find(R"({"prompt":"then this","session_id":"cs-1"})"), std::string::npos) << log;
  EXPECT_EQ(live_->live_turn_mechanism(), ControlMechanism::CrushHttp);
  EXPECT_EQ(live_->deliver_interrupt(std::nullopt),
            ControlReply(InterruptRefused{"the run is alive but no turn is in flight",
                                          RefusalReason::NoActiveTurn}));
}

// A stop (an interrupt without input) the server took ends the turn `cancelled`, with what it
// said and was billed, whatever the server sends after it: the stopped step's end, an idle
// session, the end of its event stream, or nothing at all (opencode's list of running sessions
// then says the turn ended). Before, only the stopped step's end ended it, as `ok`; an idle
// session ended it `ok` too, a closed stream as a failure, and a silent server held it to its
// deadline. None asks the server to stop the turn again.
TEST_F(ServerTurn, AStopTheServerTookEndsTheTurnWhateverTheServerSaysAfter) {
  struct Case {
    const char* harness;
    const char* prompt;
    const char* text;
    Json usage;  // input and output tokens, or null
  };
  const Case cases[] = {
      {"opencode", "hold on", "echo: hold on", Json::array({24, 14})},
      {"opencode", "hold on then silent", "echo: hold on then silent", Json::array({12, 7})},
      {"opencode", "hold on then idle", "echo: hold on then idle", Json::array({12, 7})},
      {"opencode", "hold on then closed", "echo: hold on then closed", Json::array({12, 7})},
      {"crush", "hold on", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    const std::string route = std::string_view(c.harness) == "crush" ? "/cancel?" : "/interrupt ";
    const std::size_t stops_before = count_of(requests(c.harness), route);
    ControlReply reply = InterruptRefused{};
    // The stop comes once the prompt was answered: the server had it before the stop.
    std::atomic<bool> answered{false};
    settings_.prompt_answered = [&answered] { answered = true; };
    std::thread interrupter([&] {
      if (base::testing::eventually([&] { return answered.load(); })) {
        reply = live_->deliver_interrupt(std::nullopt);
      }
    });
    RunResult result = run(
        c.harness, c.prompt,
        std::string_view(c.harness) == "crush" ? PermissionMode::Default : PermissionMode::Bypass);
    interrupter.join();
    const auto mechanism = std::string_view(c.harness) == "crush" ? ControlMechanism::CrushHttp
                                                                  : ControlMechanism::OpencodeHttp;
    EXPECT_EQ(reply, ControlReply(InterruptServed{mechanism, false}));
    EXPECT_EQ(result.status, TurnStatus::Cancelled) << result.error.value_or("");
    EXPECT_EQ(result.error,
              "the turn was stopped on an interrupt: the control server took the stop and the "
              "turn ended before it finished");
    EXPECT_EQ(result.text, c.text ? std::optional<std::string>(c.text) : std::nullopt);
    if (c.usage.is_array()) {
      EXPECT_EQ(result.usage.input_tokens, c.usage[0].get<std::uint64_t>());
      EXPECT_EQ(result.usage.output_tokens, c.usage[1].get<std::uint64_t>());
    }
    EXPECT_EQ(count_of(requests(c.harness), route) - stops_before, 1u) << requests(c.harness);
    // The turn is closed: a later interrupt has nothing to reach.
    EXPECT_EQ(live_->deliver_interrupt(std::nullopt),
              ControlReply(InterruptRefused{"the run is alive but no turn is in flight",
                                            RefusalReason::NoActiveTurn}));
  }
  settings_.prompt_answered = {};
}

// A turn stopped once its answer began, replaying what the real opencode sent for one: the
// answer's first words as a text delta, then, once the server took the stop, no more of that
// session on the stream (its text's end came later, after its list of running sessions no longer
// named the session). The turn is `cancelled` with the streamed words as its text. Before, only
// a text's end counted, and the turn had no text.
TEST_F(ServerTurn, AStoppedTurnKeepsTheWordsItStreamed) {
  std::vector<std::string> played;
  std::istringstream recording(
      testing::read_recording("opencode/serve-events-interrupted-mid-answer.jsonl"));
  for (std::string line; std::getline(recording, line);) {
    played.push_back(line);
    if (line.find("session.next.text.delta") != std::string::npos) break;
  }
  bin_.set_script(Json{{"server_replay", played}});
  std::atomic<bool> answered{false};
  settings_.prompt_answered = [&answered] { answered = true; };
  ControlReply reply = InterruptRefused{};
  std::thread interrupter([&] {
    if (base::testing::eventually([&] { return answered.load(); })) {
      reply = live_->deliver_interrupt(std::nullopt);
    }
  });
  ServerTurnCandidate candidate{find_harness_descriptor("opencode"),
                                (bin_.bin_dir() / "opencode").string(), std::nullopt,
                                std::chrono::seconds(20)};
  candidate.server_env = {{std::string(kMockScriptEnv), bin_.script_path().string()}};
  RunResult result = run_server_turn(ServerApi::Session, *live_, candidate, "replay the stop",
                                     state_.path().string(), PermissionMode::Bypass, settings_);
  interrupter.join();
  settings_.prompt_answered = {};
  EXPECT_EQ(reply, ControlReply(InterruptServed{ControlMechanism::OpencodeHttp, false}));
  EXPECT_EQ(result.status, TurnStatus::Cancelled) << result.error.value_or("");
  EXPECT_EQ(result.text, "First words of the answer");
  EXPECT_EQ(result.error,
            "the turn was stopped on an interrupt: the control server took the stop and the turn "
            "ended before it finished");
}

// A stop sent while the prompt's answer had not come yet may have reached the server before the
// prompt: the server then took the prompt after the stop, and its turn runs on, paid. Once the
// prompt is answered the server is asked again, and the turn ends as the stop's, the server's word
// of its end seen. Before, whether the prompt was pending was read when the follower noticed the
// stop, by which time its answer had come: the server was not asked again and the turn ran on.
TEST_F(ServerTurn, APromptThatRacedAStopIsStoppedOnceItIsAnswered) {
  ControlReply reply = InterruptRefused{};
  std::thread interrupter([&] {
    if (base::testing::eventually(
            [&] { return requests("opencode").find("late answer") != std::string::npos; })) {
      reply = live_->deliver_interrupt(std::nullopt);
    }
  });
  RunResult result = run("opencode", "hold on, late answer", PermissionMode::Bypass);
  interrupter.join();
  EXPECT_EQ(reply, ControlReply(InterruptServed{ControlMechanism::OpencodeHttp, false}));
  EXPECT_EQ(result.status, TurnStatus::Cancelled);
  EXPECT_EQ(result.error,
            "the turn was stopped on an interrupt: the control server took the stop and the turn "
            "ended before it finished");
  EXPECT_EQ(count_of(requests("opencode"), "/interrupt "), 2u) << requests("opencode");
}

// A stop on its way to a server that does not answer it holds nothing: the follower still looks
// at the run's stop each slice (the run's own stop of the turn is sent while the interrupt still
// waits), and the interrupt's request gives up within the stop's grace, refused as not delivered,
// however long the session's exchanges may wait. Before, the follower waited on the interrupt's
// answer, and the interrupt on the session's minute.
TEST_F(ServerTurn, AStopOnItsWayToAStalledServerHoldsNothing) {
  const ServerTurnTimers timers = settings_.timers;
  settings_.timers.session_timeout = std::chrono::minutes(10);
  const fs::path release = server_dir("opencode") / "interrupts.release";
  struct Case {
    const char* prompt;
    std::chrono::milliseconds stop_timeout;
    bool run_stop;  // the run is stopped while the interrupt waits
  };
  const Case cases[] = {
      {"hold on, stalls, run stopped", std::chrono::minutes(10), true},
      {"hold on, stalls, interrupt bounded", std::chrono::milliseconds(300), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    std::filesystem::remove(release);
    settings_.timers.stop_timeout = c.stop_timeout;
    const std::size_t before = count_of(requests("opencode"), "/interrupt ");
    std::atomic<bool> stop{false};
    settings_.stop_requested = [&stop] { return stop.load(); };
    std::atomic<bool> replied{false};
    ControlReply reply = InterruptServed{};
    std::thread interrupter([&] {
      if (base::testing::eventually(
              [&] { return requests("opencode").find(c.prompt) != std::string::npos; })) {
        reply = live_->deliver_interrupt(std::nullopt);
      }
      replied = true;
    });
    std::thread watcher([&] {
      base::testing::eventually(
          [&] { return count_of(requests("opencode"), "/interrupt ") > before; });
      if (c.stop_timeout < std::chrono::minutes(1)) {
        // The interrupt gives up within its grace while the server still holds it.
        EXPECT_TRUE(base::testing::eventually([&] { return replied.load(); }));
      }
      stop = true;
      // The run's own stop of the turn reaches the server while the first interrupt waits.
      EXPECT_TRUE(base::testing::eventually(
          [&] { return count_of(requests("opencode"), "/interrupt ") > before + 1; }));
      ::base::testing::write_file_text(release, "");
    });
    RunResult result = run("opencode", c.prompt, PermissionMode::Bypass);
    watcher.join();
    interrupter.join();
    EXPECT_EQ(result.status, TurnStatus::Cancelled) << result.error.value_or("");
    if (c.stop_timeout < std::chrono::minutes(1)) {
      const auto* refused = std::get_if<InterruptRefused>(&reply);
      ASSERT_NE(refused, nullptr);
      EXPECT_EQ(refused->reason, RefusalReason::NotRunning);
      EXPECT_TRUE(
          refused->error.starts_with("could not deliver the interrupt to the control server:"))
          << refused->error;
    }
  }
  settings_.stop_requested = {};
  settings_.timers = timers;
}

// Interrupts in a row on one server turn: whatever came before, the last stop ends the turn
// `cancelled` on the stop's words, with what the turn said kept, and a redirection that came
// after a stop the turn had not yet acted on is what the turn follows.
TEST_F(ServerTurn, InterruptsInARowEndTheTurnByTheLastStop) {
  struct Case {
    const char* prompt;
    std::vector<std::optional<std::string>> inputs;  // each interrupt's input, in order
  };
  const Case cases[] = {
      {"hold on then silent twice", {std::nullopt, std::nullopt}},
      {"hold on then idle redirected", {std::string("hold still"), std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    std::vector<ControlReply> replies;
    std::thread interrupter([&] {
      if (base::testing::eventually(
              [&] { return requests("opencode").find(c.prompt) != std::string::npos; })) {
        for (const auto& input : c.inputs) replies.push_back(live_->deliver_interrupt(input));
      }
    });
    RunResult result = run("opencode", c.prompt, PermissionMode::Bypass);
    interrupter.join();
    ASSERT_EQ(replies.size(), c.inputs.size());
    EXPECT_EQ(result.status, TurnStatus::Cancelled) << result.error.value_or("");
    EXPECT_NE(result.error.value_or("").find("stopped on an interrupt"), std::string::npos)
        << result.error.value_or("");
    EXPECT_NE(result.text.value_or("").find(std::string("echo: ") + c.prompt), std::string::npos)
        << result.text.value_or("");
    for (const auto& reply : replies) {
      const auto* refused = std::get_if<InterruptRefused>(&reply);
      if (refused) {
        EXPECT_EQ(refused->reason, RefusalReason::NoActiveTurn) << refused->error;
      }
    }
  }
}

// A turn whose server is still coming up (here: it holds the session's opening unanswered) has
// no prompt out: a redirection is refused in words that say the turn is starting, and a stop
// ends the wait for the session at once, the turn `cancelled` before the server took it. Before,
// both were refused as if no turn were open, and the turn went on to run whole.
TEST_F(ServerTurn, AStopOfATurnStillStartingEndsItBeforeItsPrompt) {
  const fs::path folder = state_.path() / "session-hangs";
  fs::create_directories(folder);
  ControlReply redirected = InterruptServed{};
  ControlReply stopped = InterruptRefused{};
  std::thread interrupter([&] {
    if (base::testing::eventually([&] {
          return requests("opencode").find("POST /api/session {") != std::string::npos;
        })) {
      redirected = live_->deliver_interrupt("go left");
      stopped = live_->deliver_interrupt(std::nullopt);
    }
  });
  ServerTurnCandidate candidate{find_harness_descriptor("opencode"),
                                (bin_.bin_dir() / "opencode").string(), std::nullopt,
                                std::chrono::seconds(0)};
  RunResult result = run_server_turn(ServerApi::Session, *live_, candidate, "not yet",
                                     folder.string(), PermissionMode::Bypass, settings_);
  interrupter.join();
  const auto* refused = std::get_if<InterruptRefused>(&redirected);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->reason, RefusalReason::TurnStarting);
  EXPECT_NE(refused->error.find("the turn is starting"), std::string::npos) << refused->error;
  EXPECT_EQ(stopped, ControlReply(InterruptServed{ControlMechanism::OpencodeHttp, false}));
  EXPECT_EQ(result.status, TurnStatus::Cancelled) << result.error.value_or("");
  EXPECT_EQ(result.error,
            "the turn was stopped on an interrupt as it started, before the control server took "
            "it");
  EXPECT_EQ(requests("opencode").find("not yet"), std::string::npos) << requests("opencode");
}

// A turn the server does not end well ends all the same: by the failed step the server sends,
// by the run's cancellation, or at its deadline; the last two also stop the turn on the server
// and say whether the server said it stopped (opencode's list of running sessions, crush's end
// of the run on its event stream), or why they cannot tell.
TEST_F(ServerTurn, ATurnEndsByItsFailedStepItsCancellationOrItsDeadline) {
  struct Case {
    const char* harness;
    const char* prompt;
    std::chrono::seconds timeout;
    bool cancel;
    TurnStatus status;
    const char* error;
    const char* stop_route;  // the route that stops the turn on the server, when it is stopped
  };
  const char* cancelled =
      "the turn was cancelled: bridlewick asked the control server to stop it, and the server "
      "stopped it before it finished. Suggestion: re-run when the work should complete";
  const Case cases[] = {
      {"opencode", "please fail", std::chrono::seconds(20), false, TurnStatus::Nonzero,
       "the control server's turn failed: HTTP transport failed", nullptr},
      {"opencode", "hold until cancelled", std::chrono::seconds(0), true, TurnStatus::Cancelled,
       cancelled, "/interrupt "},
      {"crush", "hold until cancelled", std::chrono::seconds(0), true, TurnStatus::Cancelled,
       cancelled, "/cancel?"},
      {"opencode", "hold forever", std::chrono::seconds(1), false, TurnStatus::Timeout,
       "harness `opencode` hit its bridlewick deadline: the harness turn exceeded its 1s deadline "
       "and was terminated by bridlewick",
       "/interrupt "},
      {"opencode", "stubborn until cancelled", std::chrono::seconds(0), true, TurnStatus::Cancelled,
       "the turn was cancelled: bridlewick stopped following it and asked the control server to "
       "stop it, but it had not said the turn stopped 1s later; the turn may still be running "
       "there. Suggestion: re-run when the work should complete",
       "/interrupt "},
      {"opencode", "stubborn past its deadline", std::chrono::seconds(1), false,
       TurnStatus::Timeout,
       "harness `opencode` hit its bridlewick deadline: the harness turn exceeded its 1s "
       "deadline; bridlewick asked the control server to stop it, but it had not said the turn "
       "stopped 1s later, so it may still be running there",
       "/interrupt "},
  };
  for (const Case& c : cases) {
    // A turn that stops has the whole bound, so that a loaded machine cannot make it late; the
    // bound runs out only for a turn that never stops, and it need not take long to.
    settings_.timers.stop_timeout = std::string_view(c.prompt).starts_with("stubborn")
                                        ? std::chrono::milliseconds(300)
                                        : ServerTurnTimers{}.stop_timeout;
    std::atomic<bool> stop{false};
    settings_.stop_requested = [&stop] { return stop.load(); };
    std::thread canceller;
    if (c.cancel) {
      canceller = std::thread([&] {
        base::testing::eventually(
            [&] { return requests(c.harness).find(c.prompt) != std::string::npos; });
        stop = true;
      });
    }
    const std::string route = c.stop_route != nullptr ? c.stop_route : "/interrupt ";
    const std::size_t stops_before = count_of(requests(c.harness), route);
    RunResult result = run(
        c.harness, c.prompt,
        std::string_view(c.harness) == "crush" ? PermissionMode::Default : PermissionMode::Bypass,
        std::nullopt, c.timeout);
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(result.status, c.status) << c.prompt;
    EXPECT_EQ(result.error, c.error) << c.prompt;
    EXPECT_EQ(count_of(requests(c.harness), route) - stops_before, c.stop_route ? 1u : 0u)
        << c.prompt;
  }
  settings_.stop_requested = {};
  settings_.timers.stop_timeout = ServerTurnTimers{}.stop_timeout;

  RunResult no_provider = run("opencode", "x", PermissionMode::Edit, "claude-haiku-4-5");
  EXPECT_EQ(no_provider.status, TurnStatus::SpawnError);
  ASSERT_TRUE(no_provider.error);
  EXPECT_NE(no_provider.error->find("`--model claude-haiku-4-5` names no provider"),
            std::string::npos);
  EXPECT_NE(no_provider.error->find("a controlled `opencode` turn"), std::string::npos);
  EXPECT_NE(
      run("crush", "x", PermissionMode::Plan).error->find("`crush` cannot express `--mode plan`"),
      std::string::npos);
  EXPECT_NE(run("opencode", "x", PermissionMode::Auto)
                .error->find("`opencode` cannot express `--mode auto`"),
            std::string::npos);
  EXPECT_EQ(split_provider_model("a/b/c"), std::make_pair(std::string("a"), std::string("b/c")));
  EXPECT_EQ(split_provider_model("/b"), std::nullopt);
}

// A driver killed in its turn leaves its lease behind, naming its turn: the next scan of the
// server's folder (a later turn's lease, a release, the keeper's look) finds the holder gone and
// stops that turn on the server, the stop that reaches the tools the server ran for it.
TEST_F(ServerTurn, ATurnWhoseDriverIsGoneIsStoppedOnItsServerByTheNextScan) {
  const HarnessDescriptor& opencode = *find_harness_descriptor("opencode");
  auto plan = render_launch_argv((bin_.bin_dir() / "opencode").string(), *opencode.server, {},
                                 TcpAddress{free_port()});
  ASSERT_TRUE(plan) << plan.error();
  const fs::path dir = *settings_.pool_dir / "orphan";
  auto lease = acquire_pool_lease(*settings_.pool_dir, "orphan", *plan, 60, settings_.timers.pool);
  ASSERT_TRUE(lease) << lease.error().text;
  const ServerRecord held = lease->record();
  ASSERT_EQ(wait_server_ready(
                ServerApi::Session, held.address, std::chrono::seconds(30),
                [&held] { return pool_server_alive(held); }, settings_.timers)
                .kind,
            ReadinessResult::Kind::Ready);
  auto session = open_server_session(ServerApi::Session, held.address, state_.path().string(),
                                     false, "", std::nullopt);
  ASSERT_TRUE(session) << session.error().text;
  ASSERT_TRUE(http_exchange(session->endpoint, prompt_request(session->handle, "hold on")));
  const auto runs = [&] {
    auto active = http_exchange(session->endpoint, active_sessions_request());
    return active && session_runs_a_turn(active->body, session->session_id()) == true;
  };
  ASSERT_TRUE(base::testing::eventually(runs));
  // The lease of a holder that is gone (its pid now another process's), naming its turn; and one
  // naming a turn on another server's address, which no scan may send anything to.
  const LeaseTurn turn{held.address, session->handle};
  std::ofstream(dir / "leases" / "gone.lease")
      << lease_holder_text(LeaseHolder{static_cast<std::uint32_t>(::getpid()), "0", turn});
  std::ofstream(dir / "leases" / "elsewhere.lease") << lease_holder_text(
      LeaseHolder{static_cast<std::uint32_t>(::getpid()), "0",
                  LeaseTurn{TcpAddress{free_port()}, SessionHandle{"ses-elsewhere"}}});
  {
    auto lock = lock_server_pool(dir);
    ASSERT_TRUE(lock);
    auto scanned = scan_server_pool(dir, 60, settings_.timers.pool);
    ASSERT_TRUE(scanned && *scanned);
  }
  const std::string log = base::read_file(dir / "requests.log").value_or("");
  EXPECT_EQ(count_of(log, "POST /api/session/" + session->session_id() + "/interrupt "), 1u) << log;
  EXPECT_EQ(log.find("ses-elsewhere"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(dir / "leases" / "gone.lease"));
  EXPECT_FALSE(fs::exists(dir / "leases" / "elsewhere.lease"));
  EXPECT_TRUE(base::testing::eventually([&] { return !runs(); }));
  // The live holder's own lease stays, and names its turn once it writes it.
  ASSERT_TRUE(lease->record_turn(session->handle));
  EXPECT_EQ(parse_lease_holder(base::read_file(lease->lease_path()).value_or("")),
            (LeaseHolder{static_cast<std::uint32_t>(::getpid()), *read_process_identity(::getpid()),
                         turn}));
}

// A keeper that can look at its leases but cannot rewrite the server's record (here a folder where
// the record's staging file goes, as a full disk or a read-only folder fails the write) is not
// blind: while a lease lives it keeps the server, however many idle limits pass; once the lease
// is let go, it stops the server after the idle limit by its own count. Each of its scans shows by
// dropping a dead holder's lease put there for it.
TEST_F(ServerTurn, AKeeperThatCannotRewriteTheRecordKeepsALeasedServer) {
  using base::testing::eventually;
  set_pool_keeper_program(testing::bridlewick_executable());
  const HarnessDescriptor& opencode = *find_harness_descriptor("opencode");
  auto plan = render_launch_argv((bin_.bin_dir() / "opencode").string(), *opencode.server, {},
                                 TcpAddress{free_port()});
  ASSERT_TRUE(plan) << plan.error();
  std::vector<std::string> warned;
  PoolSettings pool = settings_.timers.pool;
  pool.warn = [&](const std::string& line) { warned.push_back(line); };
  const std::uint64_t idle_limit = 1;
  auto lease = acquire_pool_lease(*settings_.pool_dir, "unwritable", *plan, idle_limit, pool);
  ASSERT_TRUE(lease) << lease.error().text;
  const ServerRecord held = lease->record();
  const pid_t keeper = static_cast<pid_t>(held.pid);
  std::optional<pid_t> server;
  ASSERT_TRUE(eventually([&] { return (server = kept_server(keeper)).has_value(); }));
  const fs::path dir = *settings_.pool_dir / "unwritable";
  fs::create_directories(dir / "server.json.tmp" / "in-the-way");
  // Scans the keeper has made since: each drops the dead lease put there before it.
  const auto next_scan = [&] {
    const fs::path dead = dir / "leases" / "dead.lease";
    std::ofstream(dead) << lease_holder_text(LeaseHolder{999999, "1"});
    return eventually([&] { return !fs::exists(dead); });
  };
  const auto unwritable_since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - unwritable_since <
         3 * std::chrono::seconds(idle_limit)) {
    ASSERT_TRUE(next_scan());
  }
  ASSERT_TRUE(next_scan());
  EXPECT_TRUE(pool_server_alive(held));
  EXPECT_FALSE(ended(*server));

  lease->release();
  EXPECT_TRUE(eventually([&] { return ended(*server); }));
  EXPECT_TRUE(eventually([&] { return ended(keeper); }));
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("cannot rewrite `" + (dir / "server.json").string() + "`"),
            std::string::npos)
      << warned[0];
  set_pool_keeper_program(std::nullopt);
}

}  // namespace
}  // namespace bridlewick
