// The stand-in's harness servers: just enough HTTP/1.1 to answer the driver's routes and
// push server-sent events to every subscriber.
#include "driver/io/stand_in/mock_servers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/fs/atomic_write.hpp"
#include "base/fs/fd_io.hpp"
#include "base/fs/file_read.hpp"
#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/json/json_writer.hpp"
#include "base/proc/child_process.hpp"
#include "base/schema/schema_uri.hpp"
#include "driver/io/stand_in/mock_harness.hpp"

namespace bridlewick {

namespace {

using base::Json;

struct Request {
  std::string method;
  std::string path;
  std::string body;
};

struct ServerState {
  bool workspace = false;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> subscribers;
  // Counts, not flags: a turn waits for a release that came after its prompt, so a next prompt
  // arriving before a held turn woke cannot take that turn's release away.
  std::uint64_t interrupts = 0;
  std::uint64_t permission_answers = 0;
  int sessions = 0;
  // A session runs its prompts in the order they arrived, as a server queues them: each is
  // admitted after the ones before it, and its steps run after theirs have ended.
  struct Queue {
    std::uint64_t arrived = 0;
    std::uint64_t admitted = 0;
    std::uint64_t last_step = 0;  // prompts that reached their last step
    std::uint64_t ended = 0;
  };
  std::map<std::string, Queue> queues;
  // The turns of each session the server is running, from the prompt's arrival to the turn's
  // end: what the active-sessions route answers.
  std::map<std::string, int> running;
  // The folders whose configuration the server has read, and the sessions opened in a folder it
  // had not read: their first step runs before it has, and fails as the real one's did.
  std::set<std::string> read_folders;
  std::set<std::string> opened_unread;
  // The folder the server was last asked to read: a test names its stream's quirks there.
  std::string last_folder;
  // Sessions whose interrupts are answered only once `interrupts.release` exists in the server's
  // folder (a server that stalls on a stop), and the prompts held unanswered until an interrupt
  // came after them (a prompt that reached the server after the stop sent before its answer).
  std::set<std::string> stalled_sessions;
  int late_prompts = 0;
};

// The releases a turn has seen already when its prompt arrives.
struct ReleasesSeen {
  std::uint64_t interrupts = 0;
  std::uint64_t permission_answers = 0;
};

bool read_request(int fd, Request& request) {
  std::string data;
  char buffer[4096];
  while (true) {
    const std::size_t end = data.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::size_t length = 0;
      const std::size_t at = data.find("Content-Length: ");
      if (at != std::string::npos && at < end) length = std::stoul(data.substr(at + 16));
      if (data.size() >= end + 4 + length) {
        const std::size_t space = data.find(' ');
        request.method = data.substr(0, space);
        request.path = data.substr(space + 1, data.find(' ', space + 1) - space - 1);
        request.body = data.substr(end + 4, length);
        return true;
      }
    }
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

void reply(int fd, int status, const Json& body) {
  const std::string text = base::to_compact_json(body);
  (void)base::write_all_without_sigpipe(
      fd, fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: "
                      "{}\r\nConnection: close\r\n\r\n{}",
                      status, text.size(), text));
}

void emit(ServerState& state, const Json& event) {
  const std::string line = "data: " + base::to_compact_json(event) + "\n\n";
  std::lock_guard lock(state.mutex);
  for (int fd : state.subscribers) {
    // The session routes' stream is chunked, the workspace routes' runs until close.
    const std::string bytes =
        state.workspace ? line : fmt::format("{:x}\r\n{}\r\n", line.size(), line);
    (void)base::write_all_without_sigpipe(fd, bytes);
  }
}

Json session_event(const ServerState& state, const std::string& type, const std::string& session,
                   Json data = Json::object()) {
  if (state.workspace) {
    data["session_id"] = session;
    return Json{{"type", type}, {"payload", {{"payload", data}}}};
  }
  data["sessionID"] = session;
  return Json{{"type", type}, {"data", data}};
}

// The stand-in's script, as the driver's environment names it to the servers it starts; an empty
// object without one.
Json mock_script() {
  const char* path = std::getenv(std::string(kMockScriptEnv).c_str());
  if (path == nullptr) return Json::object();
  return base::parse_json(base::read_file(path).value_or("")).value_or(Json::object());
}

// Plays the events a real server sent for a turn (the script's "server_replay", payloads as
// recorded), each naming this session in place of the recorded one; its subscription's
// `server.connected` is the stream's own.
void replay_turn(ServerState& state, const std::string& session) {
  const Json script = mock_script();
  const Json& payloads = script.contains("server_replay") ? script["server_replay"] : Json();
  if (!payloads.is_array()) return;
  std::string recorded_session;
  for (const Json& line : payloads) {
    if (!line.is_string()) continue;
    std::string payload = line.get<std::string>();
    Json event = base::parse_json(payload).value_or(Json::object());
    if (event.value("type", "") == "server.connected") continue;
    if (recorded_session.empty() && event.contains("data") && event["data"].is_object())
      recorded_session = event["data"].value("sessionID", "");
    for (std::size_t at = recorded_session.empty() ? std::string::npos
                                                   : payload.find(recorded_session);
         at != std::string::npos; at = payload.find(recorded_session, at + session.size())) {
      payload.replace(at, recorded_session.size(), session);
    }
    emit(state, base::parse_json(payload).value_or(Json::object()));
  }
}

// Says, when the script asks ("server_turn_held": PATH), that a held turn said all it says before
// its stop and now waits for it: a test stops it there.
void say_turn_held() {
  const Json script = mock_script();
  if (auto held = script.find("server_turn_held"); held != script.end() && held->is_string()) {
    (void)base::write_file_atomic(held->get<std::string>(), "held\n");
  }
}

// The turn a prompt starts, run after the prompt's answer went out; `place` is the prompt's
// place in its session's queue.
void play_turn(ServerState& state, std::string session, std::string prompt, ReleasesSeen seen,
               std::uint64_t place) {
  // The driver subscribes before it prompts, on another connection, which a loaded machine may
  // serve later: what the turn says waits for a subscriber (a while at most), as a real server's
  // stream is there before its turn begins.
  {
    std::unique_lock lock(state.mutex);
    state.changed.wait_for(lock, std::chrono::seconds(20),
                           [&] { return !state.subscribers.empty(); });
  }
  auto wait_turn = [&](std::uint64_t ServerState::Queue::*count) {
    std::unique_lock lock(state.mutex);
    state.changed.wait(lock, [&] { return state.queues[session].*count == place; });
  };
  auto pass_turn = [&](std::uint64_t ServerState::Queue::*count) {
    {
      std::lock_guard lock(state.mutex);
      state.queues[session].*count = place + 1;
    }
    state.changed.notify_all();
  };
  // However the turn ends, the next prompt's steps may run.
  struct Ended {
    std::function<void()> pass;
    ~Ended() { pass(); }
  } ended{[&] {
    pass_turn(&ServerState::Queue::last_step);
    pass_turn(&ServerState::Queue::ended);
    {
      std::lock_guard lock(state.mutex);
      if (--state.running[session] == 0) state.running.erase(session);
    }
    state.changed.notify_all();
  }};
  // An interrupted turn starts no step after the interrupt: a next prompt is admitted once the
  // one before it is in its last step.
  wait_turn(&ServerState::Queue::admitted);
  if (place > 0) {
    std::unique_lock lock(state.mutex);
    state.changed.wait(lock, [&] { return state.queues[session].last_step >= place; });
  }
  if (!state.workspace && prompt.find("replay") != std::string::npos) {
    replay_turn(state, session);
    pass_turn(&ServerState::Queue::admitted);
    pass_turn(&ServerState::Queue::last_step);
    // The recorded turn was stopped where its recording ends: it waits for the interrupt, and
    // then the server says nothing more of it.
    say_turn_held();
    std::unique_lock lock(state.mutex);
    state.changed.wait_for(lock, std::chrono::seconds(20),
                           [&] { return state.interrupts > seen.interrupts; });
    return;
  }
  emit(state,
       session_event(state, state.workspace ? "message" : "session.next.prompt.admitted", session));
  pass_turn(&ServerState::Queue::admitted);
  if (state.workspace) pass_turn(&ServerState::Queue::last_step);
  // Another session's end and text on the shared stream must not end or feed this turn.
  emit(state,
       session_event(state, state.workspace ? "run_complete" : "session.idle", "other-session"));
  if (!state.workspace)
    emit(state, session_event(state, "session.next.text.ended", "other-session",
                              Json{{"text", "not yours"}}));
  if (!state.workspace) {
    emit(state,
         session_event(state, "session.next.step.ended", "other-session",
                       Json{{"finish", "stop"}, {"tokens", {{"input", 900}, {"output", 90}}}}));
    emit(state, session_event(state, "session.next.prompted", session));
    // Steps run one at a time: an interrupted step ends before the next prompt's first one.
    wait_turn(&ServerState::Queue::ended);
    emit(state, session_event(state, "session.next.step.started", session));
    bool unread = false;
    {
      std::lock_guard lock(state.mutex);
      unread = state.opened_unread.erase(session) > 0;
    }
    if (unread || prompt.find("fail") != std::string::npos) {
      emit(state,
           session_event(
               state, "session.next.step.failed", session,
               Json{{"error", {{"type", "unknown"}, {"message", "HTTP transport failed"}}}}));
      return;
    }
    emit(state, session_event(state, "session.next.tool.called", session,
                              Json{{"tool", "bash"}, {"input", {{"command", "echo hello"}}}}));
    emit(state, session_event(state, "session.next.step.ended", session,
                              Json{{"finish", "tool-calls"},
                                   {"cost", 0},
                                   {"tokens", {{"input", 12}, {"output", 7}}}}));
    emit(state, session_event(state, "session.next.step.started", session));
    const std::string told = prompt.find("count") == std::string::npos
                                 ? std::string()
                                 : fmt::format(" (prompt {} of the session)", place + 1);
    emit(state, session_event(state, "session.next.text.ended", session,
                              Json{{"text", "echo: " + prompt + told}}));
    pass_turn(&ServerState::Queue::last_step);
  }
  auto wait_for = [&](std::uint64_t ServerState::*count, std::uint64_t seen_count) {
    std::unique_lock lock(state.mutex);
    state.changed.wait_for(lock, std::chrono::seconds(20),
                           [&] { return state.*count > seen_count; });
  };
  if (prompt.find("ask") != std::string::npos) {
    Json data{{"id", "perm-1"}, {"tool", "bash"}};
    emit(state, session_event(state, state.workspace ? "permission_request" : "permission.asked",
                              session, data));
    wait_for(&ServerState::permission_answers, seen.permission_answers);
  }
  const bool held = prompt.find("hold") != std::string::npos;
  // A stubborn turn takes no interrupt: it runs on for its 20 s, as a server that cannot stop a
  // tool would.
  if (prompt.find("stubborn") != std::string::npos) {
    wait_for(&ServerState::interrupts, std::numeric_limits<std::uint64_t>::max());
  } else if (held) {
    say_turn_held();
    wait_for(&ServerState::interrupts, seen.interrupts);
  }
  if (state.workspace) {
    emit(state, session_event(state, "run_complete", session));
    return;
  }
  if (held) {
    // What a server says after it took a stop is its own: the stopped step's end (below), an
    // idle session, the end of its event stream, or nothing at all.
    if (prompt.find("then silent") != std::string::npos) return;
    if (prompt.find("then idle") != std::string::npos) {
      emit(state, session_event(state, "session.idle", session));
      return;
    }
    if (prompt.find("then closed") != std::string::npos) {
      std::lock_guard lock(state.mutex);
      for (int fd : state.subscribers) {
        (void)base::write_all_without_sigpipe(fd, "0\r\n\r\n");
        ::close(fd);
      }
      state.subscribers.clear();
      return;
    }
    // An interrupted step takes the server a moment to wind down: a prompt posted at once is
    // admitted before the interrupted step reports its end.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  emit(state,
       session_event(
           state, "session.next.step.ended", session,
           Json{{"finish", "stop"}, {"cost", 0}, {"tokens", {{"input", 12}, {"output", 7}}}}));
}

void log_request(const Request& request) {
  std::ofstream("requests.log", std::ios::app)
      << request.method << ' ' << request.path << ' ' << request.body << '\n';
}

void serve_connection(ServerState& state, int fd) {
  Request request;
  if (!read_request(fd, request)) {
    ::close(fd);
    return;
  }
  const std::string path = request.path.substr(0, request.path.find('?'));
  const Json body = base::parse_json(request.body).value_or(Json::object());
  auto ends_with = [&](std::string_view tail) { return path.ends_with(tail); };
  // A turn counts only the releases after its prompt; they are read before anyone can see the
  // prompt logged, so an interrupt sent the moment the prompt arrives is kept for this turn.
  ReleasesSeen seen;
  const bool prompted = ends_with("/prompt") || ends_with("/agent");
  const std::string session = !prompted         ? std::string()
                              : state.workspace ? body.value("session_id", "")
                                                : path.substr(13, path.size() - 13 - 7);
  std::uint64_t place = 0;
  const std::string prompt =
      !prompted ? std::string()
                : (state.workspace ? body.value("prompt", "") : body["prompt"].value("text", ""));
  const bool late = prompt.find("late answer") != std::string::npos;
  {
    std::lock_guard lock(state.mutex);
    seen = ReleasesSeen{state.interrupts, state.permission_answers};
    if (prompted) {
      place = state.queues[session].arrived++;
      ++state.running[session];
      if (prompt.find("stalls") != std::string::npos) state.stalled_sessions.insert(session);
      if (late) ++state.late_prompts;
    }
  }
  log_request(request);
  if (path == "/api/app" || path == "/v1/health")
    return reply(fd, 200, Json::object()), (void)::close(fd);
  if (path == "/api/location") {
    const std::string key = "location%5Bdirectory%5D=";
    const std::size_t at = request.path.find(key);
    const std::string folder =
        at == std::string::npos
            ? std::string()
            : base::percent_decode(request.path.substr(at + key.size())).value_or("");
    // A folder's name can have the server fail its reading: refuse it, or never answer (the
    // connection is held until the asker lets it go).
    if (folder.find("location-refused") != std::string::npos)
      return reply(fd, 500, Json{{"error", "cannot read the folder"}}), (void)::close(fd);
    if (folder.find("location-hangs") != std::string::npos) {
      char ignored[256];
      while (base::retry_on_eintr([&] { return ::read(fd, ignored, sizeof ignored); }) > 0) {
      }
      return (void)::close(fd);
    }
    {
      std::lock_guard lock(state.mutex);
      state.read_folders.insert(folder);
      state.last_folder = folder;
    }
    return reply(fd, 200, Json{{"directory", folder}}), (void)::close(fd);
  }
  if (path == "/api/session" || path == "/v1/workspaces") {
    const std::string id = fmt::format("{}-{}", state.workspace ? "ws" : "ses", ++state.sessions);
    if (!state.workspace) {
      const Json* location = body.contains("location") ? &body["location"] : nullptr;
      const std::string folder = location != nullptr && location->is_object()
                                     ? location->value("directory", "")
                                     : std::string();
      // A server still busy coming up can leave a session's opening unanswered: the connection
      // is held until the asker lets it go.
      if (folder.find("session-hangs") != std::string::npos) {
        char ignored[256];
        while (base::retry_on_eintr([&] { return ::read(fd, ignored, sizeof ignored); }) > 0) {
        }
        return (void)::close(fd);
      }
      std::lock_guard lock(state.mutex);
      if (!state.read_folders.contains(folder)) state.opened_unread.insert(id);
    }
    reply(fd, 200, state.workspace ? Json{{"id", id}} : Json{{"data", {{"id", id}}}});
    return (void)::close(fd);
  }
  if (ends_with("/sessions")) return reply(fd, 200, Json{{"id", "cs-1"}}), (void)::close(fd);
  if (path == "/api/session/active") {
    Json active = Json::object();
    {
      std::lock_guard lock(state.mutex);
      for (const auto& [id, turns] : state.running) active[id] = Json{{"type", "running"}};
    }
    return reply(fd, 200, Json{{"data", active}}), (void)::close(fd);
  }
  if (ends_with("/events") || path == "/api/event") {
    const std::string head = state.workspace
                                 ? "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n"
                                 : "HTTP/1.1 200 OK\r\nContent-Type: "
                                   "text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    (void)base::write_all_without_sigpipe(fd, head);
    if (!state.workspace) {
      // opencode attaches a subscriber a moment after its answer's head, and says so with
      // `server.connected`: what its sessions do before that is not on this stream. The folder
      // read last can have the stream say it never, twice, or end right after it.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const std::string line =
          "data: {\"id\":\"evt_1\",\"type\":\"server.connected\",\"data\":{}}\n\n";
      std::lock_guard lock(state.mutex);
      const auto folder_says = [&](std::string_view word) {
        return state.last_folder.find(word) != std::string::npos;
      };
      const int said = folder_says("connected-never") ? 0 : folder_says("connected-twice") ? 2 : 1;
      for (int i = 0; i < said; ++i) {
        (void)base::write_all_without_sigpipe(fd,
                                              fmt::format("{:x}\r\n{}\r\n", line.size(), line));
      }
      if (folder_says("connected-then-closed")) {
        (void)base::write_all_without_sigpipe(fd, "0\r\n\r\n");
        return (void)::close(fd);
      }
      state.subscribers.push_back(fd);
      state.changed.notify_all();
      return;
    }
    std::lock_guard lock(state.mutex);
    state.subscribers.push_back(fd);
    state.changed.notify_all();
    return;
  }
  if (prompted) {
    if (late) {
      // The interrupt that comes meanwhile found no turn of this prompt to stop: the turn
      // counts only the interrupts after it.
      std::unique_lock lock(state.mutex);
      state.changed.wait_for(lock, std::chrono::seconds(20),
                             [&] { return state.interrupts > seen.interrupts; });
      seen.interrupts = state.interrupts;
    }
    reply(fd, 200, Json::object());
    if (late) {
      {
        std::lock_guard lock(state.mutex);
        --state.late_prompts;
      }
      state.changed.notify_all();
    }
    ::close(fd);
    std::thread(play_turn, std::ref(state), session, prompt, seen, place).detach();
    return;
  }
  // The interrupt and the permission answers each release what a held turn waits for.
  // The release is counted before the answer goes out, so whatever the client sends next
  // already finds it.
  std::uint64_t ServerState::*released = nullptr;
  if (ends_with("/interrupt") || ends_with("/cancel")) released = &ServerState::interrupts;
  if (ends_with("/interrupt") && !state.workspace) {
    const std::string stopped = path.substr(13, path.size() - 13 - 10);
    bool stalls = false;
    {
      std::lock_guard lock(state.mutex);
      stalls = state.stalled_sessions.contains(stopped);
    }
    while (stalls && !std::filesystem::exists("interrupts.release"))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (ends_with("/reply") || ends_with("/grant") || ends_with("/skip"))
    released = &ServerState::permission_answers;
  if (released != nullptr) {
    {
      std::lock_guard lock(state.mutex);
      ++(state.*released);
    }
    state.changed.notify_all();
    if (released == &ServerState::interrupts) {
      // A prompt held for this interrupt is answered before the interrupt is; the workspace
      // routes end the cancelled run (its `run_complete` sent) before they answer its cancel.
      const std::size_t at = path.find("/sessions/");
      const std::string cancelled =
          state.workspace && at != std::string::npos
              ? path.substr(at + 10, path.size() - at - 10 - std::string_view("/cancel").size())
              : std::string();
      std::unique_lock lock(state.mutex);
      state.changed.wait_for(lock, std::chrono::seconds(20), [&] {
        return state.late_prompts == 0 && !state.running.contains(cancelled);
      });
    }
    reply(fd, 200, Json::object());
    ::close(fd);
    return;
  }
  reply(fd, 404, Json{{"error", "no route " + path}});
  ::close(fd);
}

int serve(ServerState& state, int listener) {
  ::listen(listener, 64);
  while (true) {
    const int fd =
        base::retry_on_eintr([&] { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); });
    if (fd < 0) return 1;
    std::thread(serve_connection, std::ref(state), fd).detach();
  }
}

// A server the script holds as it comes up ("server_start_hold": PATH) says so by making PATH
// with its process id, and never listens: it is still coming up when something stops it.
int hold_start(const std::string& reached) {
  (void)base::write_file_atomic(reached, std::to_string(::getpid()) + "\n");
  hold_until_stopped();
  return 0;
}

}  // namespace

std::optional<int> run_mock_server(const std::string& program,
                                   const std::vector<std::string>& args) {
  static ServerState state;
  // Played by the driver's own executable, the stand-in is told which server it is.
  const char* played = std::getenv(std::string(kMockControlEnv).c_str());
  auto is = [&](std::string_view name, std::string_view mechanism) {
    return program == name || (played != nullptr && std::string_view(played) == mechanism);
  };
  const bool opencode = is("opencode", "opencode-http") && args.size() == 3 && args[0] == "serve" &&
                        args[1] == "--port";
  const bool crush = is("crush", "crush-http") && args.size() == 3 && args[0] == "server" &&
                     args[1] == "-H" && args[2].starts_with("unix://");
  if (opencode || crush) {
    const Json script = mock_script();
    if (auto held = script.find("server_start_hold"); held != script.end() && held->is_string())
      return hold_start(held->get<std::string>());
  }
  if (opencode) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<std::uint16_t>(std::stoi(args[2])));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) return 3;
    return serve(state, fd);
  }
  if (crush) {
    state.workspace = true;
    const std::string path = args[2].substr(7);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    if (path.size() >= sizeof sun.sun_path) return 3;
    std::memcpy(sun.sun_path, path.data(), path.size());
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) return 3;
    return serve(state, fd);
  }
  return std::nullopt;
}

}  // namespace bridlewick
