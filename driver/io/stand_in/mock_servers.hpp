#pragma once

// Stand-in harness servers: started as `opencode serve --port N` the stand-in serves the
// session routes with a chunked event stream on 127.0.0.1; as `crush server -H unix://PATH`
// the workspace routes on a unix socket, which end a cancelled run (its `run_complete` sent)
// before they answer the cancel. A prompt is echoed back as text; a prompt holding
// "hold" waits for the interrupt route, one holding "stubborn" runs on however interrupted, one
// holding "ask" raises a permission request first. The session routes' active-sessions route
// names the sessions with a turn in flight, as opencode's does.
// A session-route turn is told as opencode 1.18 tells it: a step ending in tool calls, then the
// step with the text, which ends with `finish` "stop", and no session.idle; a prompt holding
// "fail" ends in a failed step instead, with the error the real server sent when its model
// could not be reached. As opencode 1.18 does, the session routes' event stream says
// `server.connected` once it is live, a moment after its head, and carries nothing from before;
// a session opened in a folder the server had not read (`GET /api/location`) fails its first
// step as that; a prompt holding "count" is answered with its place among the session's prompts.
// A folder whose name holds `location-refused` is refused (500) and one holding `location-hangs`
// never answered; after reading a folder whose name holds `connected-never`, `connected-twice` or
// `connected-then-closed`, the next subscription says `server.connected` never, twice, or once and
// then ends.
// On the session routes a prompt holding "replay" plays the script's "server_replay" (payloads a
// real server sent, naming this session in place of the recorded one), then waits for the
// interrupt and says nothing more; a held turn (a prompt holding "hold", or a replay) that waits
// for its interrupt makes the file the script names as "server_turn_held"; a prompt holding
// "stalls" has the interrupts of its session
// answered only once `interrupts.release` exists in the working directory; a prompt holding "late
// answer" is answered only after an interrupt came (which then stops nothing of it), and that
// interrupt only after the prompt.
// A script naming "server_start_hold": PATH holds either server as it comes up: it makes PATH
// with its process id and never listens, until something stops it.
// Every request is appended to `requests.log` in the working directory.

#include <optional>
#include <string>
#include <vector>

namespace bridlewick {

// The exit status when the arguments name a server, else none.
std::optional<int> run_mock_server(const std::string& program,
                                   const std::vector<std::string>& args);

}  // namespace bridlewick
