#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bridlewick {

inline constexpr std::string_view kSessionRecordVersion = "0.2";

// A named session's file: seven strings in this order.
struct SessionRecord {
  std::string schema_version;
  std::string name;     // slug of the caller's session name
  std::string project;  // display text of the project directory
  std::string harness;  // identity `<id>[:<variant>]` the session is bound to
  std::string token;    // the harness's own session id (resume token)
  std::string created;  // YYYY-MM-DDTHH:MM:SSZ
  std::string updated;

  bool operator==(const SessionRecord&) const = default;
};

// Pretty form: one key per line indented by two spaces, final newline.
std::string serialize_session_record(const SessionRecord& record);

// The record in a file's text: an object with the seven keys (others skipped, a repeated one
// refused) or an array of the seven values; every value a string and `harness` a valid
// identity. Nothing for anything else.
std::optional<SessionRecord> parse_session_record(std::string_view text);

}  // namespace bridlewick
