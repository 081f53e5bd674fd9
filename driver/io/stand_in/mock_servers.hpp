#pragma once

// Stand-in harness servers: started as `opencode serve --port N` the stand-in serves the
// session routes with a chunked event stream on 127.0.0.1; as `crush server -H unix://PATH`
// the workspace routes on a unix socket. A prompt is echoed back as text; a prompt holding
// "hold" waits for the interrupt route, one holding "ask" raises a permission request first.
// Every request is appended to `requests.log` in the working directory.

#include <optional>
#include <string>
#include <vector>

namespace bridlewick {

// The exit status when the arguments name a server, else none.
std::optional<int> run_mock_server(const std::string& program,
                                   const std::vector<std::string>& args);

}  // namespace bridlewick
