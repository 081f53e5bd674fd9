#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace bridlewick {
struct RunReport;
}

namespace tessaloom {

// The driver's report as a harness member's report.json carries it: the report's own compact JSON
// text, or "null" when some part of it cannot be written as JSON (a control socket path that is
// not UTF-8, a millisecond count past 64 bits). The text is handed to `take` in pieces, each
// ending between two tokens, so that a report of many events is never held whole.
void write_driver_report_json(const bridlewick::RunReport& report,
                              const std::function<void(std::string_view)>& take);

// A text in the pieces events carry it in: each at most the event bound (4096 bytes), cut between
// characters, in order, so that the pieces joined are the text and no event cuts one. An empty
// text is no piece.
std::vector<std::string> text_pieces(std::string_view text);

}  // namespace tessaloom
