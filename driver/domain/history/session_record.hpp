#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "driver/domain/turn/usage.hpp"

namespace bridlewick {

inline constexpr std::string_view kSessionRecordVersion = "0.2";

// Where a session was opened, and so where it goes on: the tool's headless run, or the tool's own
// server (a controlled turn of a harness that serves its own API). A tool may keep the two apart
// (opencode keeps its server's turns and its CLI's in different tables), so a session is
// continued only where it was opened.
enum class SessionOrigin { headless, server };

// The record's word for an origin: "headless" or "server".
std::string_view session_origin_word(SessionOrigin origin);

// A named session's file: seven strings in this order, then the running totals the harness
// last reported for the session (the usage members it counts over a whole session), from which
// the next turn's own usage is told, then the name the session was given, then where the session
// was opened. A record written before the totals were kept has none, and so has one whose totals are not known; a record whose harness reported nothing yet has an
// empty usage.
struct SessionRecord {
  std::string schema_version;
  std::string name;     // slug of the caller's session name
  std::string project;  // display text of the project directory
  std::string harness;  // identity `<id>[:<variant>]` the session is bound to
  std::string token;    // the harness's own session id (resume token)
  std::string created;  // YYYY-MM-DDTHH:MM:SSZ
  std::string updated;
  std::optional<Usage> usage_totals;
  // The session's name as its caller gave it: records written before it was kept have none, and
  // so cannot be told apart from another name's that shared their slug then.
  std::optional<std::string> session_name;
  // Written as `opened_on` when the session was opened on the tool's server; a record without
  // it (every older one) was opened headless.
  SessionOrigin origin = SessionOrigin::headless;

  bool operator==(const SessionRecord&) const = default;
};

// Pretty form: one key per line indented by two spaces (the totals as compact JSON, or null;
// the session's name when known), final newline; `opened_on` only for a session opened on the
// tool's server.
std::string serialize_session_record(const SessionRecord& record);

// The record in a file's text: an object with the seven keys and optionally `usage_totals`,
// `session_name` and `opened_on` (others skipped, a repeated one refused) or an array of the seven
// values and optionally the totals, the name and the origin, in that order; every one of the seven
// a string, `harness` a valid identity, the totals a usage or null, and `opened_on` "headless" or
// "server". Nothing for anything else.
std::optional<SessionRecord> parse_session_record(std::string_view text);

}  // namespace bridlewick
