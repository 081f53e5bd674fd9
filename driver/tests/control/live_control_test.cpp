// Controlled turns end to end: the control socket bound in a scratch session store, stand-in
// peers run as children, and interrupts sent by the `bridlewick interrupt` client logic.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/fd_io.hpp"
#include "base/json/json.hpp"
#include "base/proc/child_process.hpp"
#include "base/testing/temp_dir.hpp"
#include "driver/domain/control/socket_name.hpp"
#include "driver/io/control/control_socket.hpp"
#include "driver/io/control/interrupt_command.hpp"
#include "driver/io/control/live_turn.hpp"
#include "driver/testing/mock_harness_bin.hpp"

namespace bridlewick {
namespace {

namespace fs = std::filesystem;
using base::Json;

// One exchange on a unix socket: the bytes sent (the writing side closed after them when
// `close_write`), the reply read to its end.
std::string ask(const fs::path& socket, std::string_view bytes, bool close_write = true) {
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  std::memcpy(sun.sun_path, socket.c_str(), socket.native().size());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0)
    return "connect failed";
  (void)base::write_all_without_sigpipe(fd.get(), bytes);
  if (close_write) ::shutdown(fd.get(), SHUT_WR);
  std::string reply;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  return reply;
}

struct Interrupt {
  int code = 0;
  std::string out;
  std::string err;
};

Interrupt interrupt(const fs::path& store, const std::string& session,
                    std::optional<std::string> input = {}) {
  const std::string dir = store.string();
  std::vector<std::string_view> args = {"--session", session, "--session-dir", dir, "--cwd", "/",
                                        "--format",  "json",  "--compact"};
  if (input) {
    args.push_back("--input");
    args.push_back(*input);
  }
  Interrupt result;
  result.code = run_interrupt_command(args, result.out, result.err);
  return result;
}

class LiveControl : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bound = bind_control_socket(
        control_socket_path(store_.path(), "review").value().path,
        ControlMechanism::ClaudeControlRequest,
        ControlSocketTimers{std::chrono::milliseconds(300), std::chrono::milliseconds(25)});
    ASSERT_TRUE(bound.has_value()) << bound.error().text;
    server_ = std::move(*bound);
    bin_.install_all();
  }

  // Runs one controlled turn against the stand-in peer; `on_line` sees each output line and
  // may send interrupts. Returns every line the peer printed.
  std::vector<std::string> run_turn(ControlMechanism mechanism, const char* program,
                                    const Json& turn,
                                    const std::function<void(const std::string&)>& on_line,
                                    PermissionMode mode = PermissionMode::Auto) {
    bin_.set_script(Json{{"turns", Json::array({turn})}});
    ControlContext context{"/work", mode, server_->live_turn(), std::nullopt};
    open_turn_control(context, mechanism, {}, program, std::nullopt, "hello");
    base::ChildSpec spec;
    spec.program = (bin_.bin_dir() / program).string();
    spec.env_add = bin_.child_env();
    spec.stdin_mode = base::ChildStdio::pipe;
    spec.stderr_mode = base::ChildStdio::inherit;
    auto child = base::ChildProcess::spawn(spec);
    EXPECT_TRUE(child.has_value());
    LiveTurn& live = *server_->live_turn();
    live.attach_turn_stdin(std::move(child->stdin_pipe()));
    for (const auto& frame : live.opening_turn_frames("hello"))
      EXPECT_TRUE(live.write_to_active_turn(frame));
    std::vector<std::string> lines;
    std::string pending;
    bool dialogue_finished = false;
    bool over = false;
    char buffer[4096];
    while (!over) {
      const ssize_t n = ::read(child->stdout_pipe().get(), buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t newline;
      while (!over && (newline = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, newline);
        pending.erase(0, newline + 1);
        lines.push_back(line);
        on_line(line);
        over = relay_turn_output_line(&live, dialogue_finished, line);
      }
    }
    live.close_turn_stdin();
    (void)child->wait();
    return lines;
  }

  base::testing::TempDir store_{"ctl"};
  testing::MockHarnessBin bin_;
  std::unique_ptr<ControlServer> server_;
};

bool has_line(const std::vector<std::string>& lines, std::string_view part) {
  for (const auto& line : lines) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

TEST_F(LiveControl, StreamJsonInterruptRedirectsTheTurn) {
  Interrupt reply;
  int interrupts = 0;
  auto lines =
      run_turn(ControlMechanism::ClaudeControlRequest, "claude",
               Json{{"peer", "claude"}, {"hold_first", true}}, [&](const std::string& line) {
                 if (line.find("working on: hello") != std::string::npos && interrupts++ == 0) {
                   reply = interrupt(store_.path(), "review", "go left");
                 }
               });
  EXPECT_EQ(reply.code, 0) << reply.err;
  EXPECT_EQ(reply.out,
            "{\"v\":2,\"ok\":true,\"mechanism\":\"claude-control-request\",\"redirected\":true}\n");
  EXPECT_TRUE(has_line(lines, "\"request_id\":\"bwk-control-1\""));
  EXPECT_TRUE(has_line(lines, "working on: go left"));
  server_->live_turn()->end_turn_control();

  auto late = interrupt(store_.path(), "review");
  EXPECT_EQ(late.code, 3);
  EXPECT_EQ(late.out,
            "{\"v\":2,\"ok\":false,\"error\":\"the run is alive but no turn is in "
            "flight\",\"reason\":\"no_active_turn\"}\n");
  ControlReport report = server_->finish();
  EXPECT_EQ(report.mechanism, ControlMechanism::ClaudeControlRequest);
  ASSERT_EQ(report.interrupts.size(), 2u);
  EXPECT_TRUE(std::get<ControlServed>(report.interrupts[0]).redirected);
  EXPECT_EQ(std::get<ControlServed>(report.interrupts[0]).input, "go left");
  EXPECT_EQ(std::get<ControlRefused>(report.interrupts[1]).reason, "no_active_turn");
  EXPECT_EQ(std::get<ControlServed>(report.interrupts[0]).at.size(), 20u);
}

TEST_F(LiveControl, AcpCancelStartsTheRedirectedPromptOnTheSameSession) {
  Interrupt reply;
  bool sent = false;
  auto lines = run_turn(ControlMechanism::AcpCancel, "goose",
                        Json{{"peer", "acp"}, {"hold_first", true}}, [&](const std::string& line) {
                          if (!sent && line.find("echo: hello") != std::string::npos) {
                            sent = true;
                            reply = interrupt(store_.path(), "review", "again");
                          }
                        });
  EXPECT_EQ(reply.out, "{\"v\":2,\"ok\":true,\"mechanism\":\"acp-cancel\",\"redirected\":true}\n");
  EXPECT_TRUE(has_line(lines, "echo: again"));
  LiveTurn& live = *server_->live_turn();
  EXPECT_EQ(live.dialogue_session_id(), "acp-session-1");
  auto text = live.dialogue_final_text();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->first, "echo: hello\necho: again");
  EXPECT_EQ(text->second, "jsonrpc:acp-session-update");
  EXPECT_EQ(live.live_turn_mechanism(), ControlMechanism::AcpCancel);
  live.end_turn_control();
}

// An app-server turn held before it answered: an interrupt alone ends it with no answer, one with
// input carries the input into the turn that answers.
TEST_F(LiveControl, AppServerInterruptEndsOrRedirectsTheTurn) {
  const struct {
    const char* name;
    std::optional<std::string> input;
    std::optional<std::string> text;
    std::string turn_status;
    std::optional<Usage> usage;
  } cases[] = {
      {"a stop", std::nullopt, std::nullopt, "interrupted", std::nullopt},
      {"a redirection", "go left", "echo: go left", "completed",
       Usage{100, 10, std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Interrupt reply;
    bool sent = false;
    run_turn(ControlMechanism::CodexAppServer, "codex",
             Json{{"peer", "app-server"}, {"hold_first", true}}, [&](const std::string& line) {
               if (!sent && line.find("turn/started") != std::string::npos) {
                 sent = true;
                 reply = interrupt(store_.path(), "review", c.input);
               }
             });
    EXPECT_EQ(reply.code, 0) << reply.err;
    LiveTurn& live = *server_->live_turn();
    EXPECT_EQ(live.dialogue_session_id(), "thread-1");
    const auto text = live.dialogue_final_text();
    EXPECT_EQ(text ? std::optional(text->first) : std::nullopt, c.text);
    const auto outcome = live.dialogue_outcome();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->turn_status, c.turn_status);
    EXPECT_EQ(outcome->usage, c.usage);
    EXPECT_EQ(outcome->failure, std::nullopt);
    live.end_turn_control();
  }
}

// The server interrupt held open by a gate, so a test sees the turn's end while the interrupt
// is still on its way.
class InterruptGate {
 public:
  ServerInterruptPoster poster() {
    return [this](const ServerSession&) {
      entered_.set_value();
      return answer_.get_future().get();
    };
  }
  void wait_entered() { entered_.get_future().wait(); }
  void release(ControlIoResult<void> answer) { answer_.set_value(std::move(answer)); }

 private:
  std::promise<void> entered_;
  std::promise<ControlIoResult<void>> answer_;
};

// A redirect answered `delivered` runs as the turn's next part, whenever the interrupted part's
// end is seen: an end seen while the interrupt is on its way waits for it. An interrupt that
// does not get through leaves the turn to end, and one that comes after the end is refused,
// never answered `delivered` for input that will not run.
// A stop that comes while a redirection waits for the turn's next part replaces it, and the
// redirection's loss is said; a stop over a stop, or a redirection over a stop, says nothing.
TEST(LiveTurnRedirection, AStopOverAnUndeliveredRedirectionSaysItIsLost) {
  std::vector<std::string> warnings;
  LiveTurn live(ControlMechanism::OpencodeHttp,
                [&](const std::string& text) { warnings.push_back(text); });
  live.set_server_interrupt_poster([](const ServerSession&) { return ControlIoResult<void>(); });
  live.attach_server_turn(std::make_shared<const ServerSession>(), 0);
  EXPECT_TRUE(std::holds_alternative<InterruptServed>(live.deliver_interrupt("go left")));
  EXPECT_TRUE(warnings.empty());
  EXPECT_TRUE(std::holds_alternative<InterruptServed>(live.deliver_interrupt(std::nullopt)));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "bridlewick: warning: a stop came before the turn's redirection was delivered and "
            "replaced it; the redirection was not carried out");
  (void)live.deliver_interrupt(std::nullopt);
  EXPECT_EQ(warnings.size(), 1u);
}

// The redirection is said to be replaced only once the stop that replaces it is delivered: a stop
// the server could not be reached with leaves the redirection armed, to run as it would have, and
// says nothing of it. Before, the loss was said as the stop set out, and the redirection was
// dropped whether or not the stop got through.
TEST(LiveTurnRedirection, AStopThatIsNotDeliveredReplacesNothing) {
  std::vector<std::string> warnings;
  LiveTurn live(ControlMechanism::OpencodeHttp,
                [&](const std::string& text) { warnings.push_back(text); });
  bool reachable = true;
  live.set_server_interrupt_poster([&](const ServerSession&) -> ControlIoResult<void> {
    if (reachable) return {};
    return std::unexpected(ControlIoError::of(ControlIoError::Kind::Other, "timed out"));
  });
  live.attach_server_turn(std::make_shared<const ServerSession>(), 0);
  EXPECT_TRUE(std::holds_alternative<InterruptServed>(live.deliver_interrupt("go left")));
  reachable = false;
  const ControlReply stopped = live.deliver_interrupt(std::nullopt);
  const auto* refused = std::get_if<InterruptRefused>(&stopped);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->reason, RefusalReason::NotRunning);
  EXPECT_TRUE(warnings.empty());
  EXPECT_FALSE(live.stop_taken());
  EXPECT_EQ(live.take_armed_redirection(true), "go left");
}

TEST(LiveTurnRedirection, AnInterruptOnItsWayRunsAfterTheEndItRaces) {
  const InterruptRefused no_turn{"the run is alive but no turn is in flight",
                                 RefusalReason::NoActiveTurn};
  struct Case {
    const char* name;
    bool ended_first;                     // the end is seen before the interrupt comes
    std::optional<ControlIoError> fails;  // the server's answer to the interrupt
    std::optional<std::string> next_part;
    bool served;
  };
  const Case cases[] = {
      {"on its way", false, std::nullopt, "then this", true},
      {"refused on its way", false, ControlIoError::of(ControlIoError::Kind::Other, "refused"),
       std::nullopt, false},
      {"after the end", true, std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveTurn live(ControlMechanism::OpencodeHttp, [](const std::string&) {});
    InterruptGate gate;
    live.set_server_interrupt_poster(gate.poster());
    live.attach_server_turn(std::make_shared<const ServerSession>(), 0);
    std::optional<std::string> next_part;
    if (c.ended_first) next_part = live.take_armed_redirection(true);
    ControlReply reply;
    std::thread deliverer([&] { reply = live.deliver_interrupt("then this"); });
    std::thread ender;
    if (!c.ended_first) {
      gate.wait_entered();
      ender = std::thread([&] { next_part = live.take_armed_redirection(true); });
      gate.release(c.fails ? ControlIoResult<void>(std::unexpected(*c.fails))
                           : ControlIoResult<void>());
      ender.join();
    }
    deliverer.join();
    EXPECT_EQ(next_part, c.next_part);
    EXPECT_EQ(std::holds_alternative<InterruptServed>(reply), c.served);
    if (c.ended_first) {
      EXPECT_EQ(reply, ControlReply(no_turn));
    }
    // Whatever came of it, the ended turn takes no interrupt after it.
    if (!c.next_part) {
      EXPECT_EQ(live.deliver_interrupt("again"), ControlReply(no_turn));
    }
  }
}

TEST_F(LiveControl, SocketRefusalsCarryTheirTexts) {
  const fs::path socket = server_->socket_path();
  struct stat info {};
  ASSERT_EQ(::stat(socket.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(socket.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  EXPECT_EQ(
      ask(socket, ""),
      "{\"v\":2,\"ok\":false,\"error\":\"empty control request\",\"reason\":\"unsupported\"}\n");
  EXPECT_EQ(ask(socket, R"({"v":3,"verb":"interrupt"})"),
            "{\"v\":2,\"ok\":false,\"error\":\"unsupported control protocol version 3 (this "
            "bridlewick speaks v2)\","
            "\"reason\":\"unsupported\"}\n");
  EXPECT_EQ(ask(socket, R"({"v":2,"verb":"interrupt"})"),
            "{\"v\":2,\"ok\":false,\"error\":\"the run is alive but no turn is in "
            "flight\",\"reason\":\"no_active_turn\"}\n");
  EXPECT_EQ(ask(socket, std::string(65537, ' ')),
            "{\"v\":2,\"ok\":false,\"error\":\"the control request is longer than 65536 "
            "bytes\",\"reason\":\"unsupported\"}\n");
  std::string exact = std::string(65535 - 26, ' ') + R"({"v":2,"verb":"interrupt"})" + "\n";
  EXPECT_NE(ask(socket, exact).find("no_active_turn"), std::string::npos);
  // A silent client is refused once the (shortened) read timeout passes.
  EXPECT_NE(ask(socket, "", false).find("could not read the control request: "), std::string::npos);
  EXPECT_NE(ask(socket, "\xff\n").find("\"reason\":\"not_running\""), std::string::npos);

  auto second = bind_control_socket(socket, ControlMechanism::AcpCancel);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text,
            "another run is already listening on this session's control socket");
  auto refused = open_run_control(store_.path(), "review", ControlMechanism::AcpCancel);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(fmt_driver_error(refused.error()),
            "could not open the control socket `" + socket.string() +
                "`: another run is already listening on this session's control socket");
}

// A session whose socket cannot be named (its slug's digest failed) is refused by the turn that
// would listen and by an interrupt, each saying why; nothing is bound and nothing delivered.
TEST_F(LiveControl, ASocketThatCannotBeNamedIsRefusedBothWays) {
  const std::string name = "\xD1\x82\xD0\xB5\xD1\x81\xD1\x82";  // "тест"
  ::setenv("TESSALOOM_TEST_FAIL_DIGEST", name.c_str(), 1);
  auto opened = open_run_control(store_.path(), name, ControlMechanism::AcpCancel);
  const Interrupt asked = interrupt(store_.path(), name, "stop");
  ::unsetenv("TESSALOOM_TEST_FAIL_DIGEST");
  const std::string why = "the SHA-256 digest failed: libcrypto is out of memory";
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(fmt_driver_error(opened.error()),
            "session `" + name + "` cannot be taken: its files are named by SHA-256 digests, and " +
                why + "; nothing was run");
  EXPECT_EQ(asked.code, kExitNotServed) << asked.err;
  EXPECT_EQ(Json::parse(asked.out)["error"],
            "the control socket of session `" + name + "` cannot be named: " + why)
      << asked.out;
  EXPECT_EQ(Json::parse(asked.out)["reason"], "not_running") << asked.out;
}

TEST_F(LiveControl, StaleSocketIsReplacedAndNothingListeningIsNotRunning) {
  const fs::path socket = server_->socket_path();
  server_.reset();
  EXPECT_EQ(interrupt(store_.path(), "review")
                .out.find("{\"v\":2,\"ok\":false,\"error\":\"nothing is listening"),
            0u);
  // A socket file left behind by a dead run.
  {
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::memcpy(sun.sun_path, socket.c_str(), socket.native().size());
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0);
  }
  auto rebound = bind_control_socket(socket, ControlMechanism::AcpCancel);
  ASSERT_TRUE(rebound.has_value()) << rebound.error().text;
  EXPECT_EQ((*rebound)->live_turn()->live_turn_mechanism(), ControlMechanism::AcpCancel);

  auto refused = interrupt(store_.path(), "review", "   ");
  EXPECT_EQ(refused.code, 2);
  EXPECT_NE(refused.err.find("is blank"), std::string::npos);
  EXPECT_EQ(interrupt(store_.path(), "").code, 2);
}

// A run stopped by Ctrl-Z answers no interrupt until it is continued: its client gives up at its
// reply timeout and says nothing was delivered, and the run, reading the request once continued,
// leaves it undone, since its sender is gone; a sender still there is served. Before, the client
// said it "could not read the control reply: Resource temporarily unavailable" and the run,
// continued, stopped the turn all the same.
TEST(ControlConnection, ARequestItsSenderGaveUpOnIsNotCarriedOut) {
  for (const bool gone : {true, false}) {
    SCOPED_TRACE(gone ? "sender gone" : "sender waiting");
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    base::UniqueFd client(ends[0]);
    int tool[2];
    ASSERT_EQ(::pipe2(tool, O_CLOEXEC | O_NONBLOCK), 0);
    base::UniqueFd tool_reads(tool[0]);
    LiveTurn live(ControlMechanism::ClaudeControlRequest);
    live.set_turn_mechanism(StreamJsonTurn{}, ControlMechanism::ClaudeControlRequest);
    live.attach_turn_stdin(base::UniqueFd(tool[1]));
    ASSERT_TRUE(
        base::write_all_without_sigpipe(client.get(), "{\"v\":2,\"verb\":\"interrupt\"}\n"));
    ::shutdown(client.get(), SHUT_WR);
    if (gone) client.reset();
    handle_control_connection(ends[1], live, std::chrono::milliseconds(1000));
    char buffer[256];
    const ssize_t written = ::read(tool_reads.get(), buffer, sizeof buffer);
    EXPECT_EQ(written > 0, !gone);
    EXPECT_EQ(live.control_log_snapshot().size(), gone ? 0u : 1u);
    if (!gone) {
      std::string reply(256, '\0');
      reply.resize(static_cast<std::size_t>(
          std::max<ssize_t>(0, ::read(client.get(), reply.data(), reply.size()))));
      EXPECT_NE(reply.find("\"ok\":true"), std::string::npos) << reply;
    }
  }
  // The client's side: a run that accepts nothing within the reply timeout.
  base::testing::TempDir store{"ctl"};
  const fs::path socket = control_socket_path(store.path(), "held").value().path;
  fs::create_directories(socket.parent_path());
  base::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  std::memcpy(sun.sun_path, socket.c_str(), socket.native().size());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  const std::string dir = store.path().string();
  const std::vector<std::string_view> args = {"--session", "held", "--session-dir", dir,
                                              "--format",  "json", "--compact"};
  std::string out;
  std::string err;
  InterruptCommandOptions options;
  options.reply_timeout = std::chrono::milliseconds(200);
  EXPECT_EQ(run_interrupt_command(args, out, err, options), kExitNotServed) << err;
  EXPECT_EQ(Json::parse(out)["error"],
            "the run did not answer within 200 ms (a run stopped by Ctrl-Z or SIGSTOP does not), "
            "so nothing was delivered: a run that reads the request later leaves it undone")
      << out;
}

TEST(BindControlSocket, RefusesAPathPastTheAddressLimit) {
  base::testing::TempDir dir{"ctl"};
  auto bound = bind_control_socket(dir.path() / std::string(120, 'n'), ControlMechanism::AcpCancel);
  ASSERT_FALSE(bound.has_value());
  EXPECT_TRUE(bound.error().text.starts_with("resolving it produced an address of "))
      << bound.error().text;
}

}  // namespace
}  // namespace bridlewick
