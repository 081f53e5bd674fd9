#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tessaloom {

// The file in a member's directory that says where its live turn can be reached.
inline constexpr std::string_view kTurnControlFile = "control.json";

// The version this build writes; it reads kTurnControlOldest to kTurnControlNewest alike.
// Version 3 added the state between turns.
inline constexpr std::uint32_t kTurnControlOldest = 1;
inline constexpr std::uint32_t kTurnControlNewest = 3;

// Where a live turn can be reached through the harness driver's control socket: the session
// names the socket; the session directory and the working directory locate it.
struct Address {
  std::string session;
  std::optional<std::filesystem::path> session_dir;
  std::filesystem::path cwd;

  bool operator==(const Address&) const = default;
};

namespace turn {
// A worker turn is running and listens at the address.
struct Open {
  Address address;
  bool operator==(const Open&) const = default;
};
// No worker turn is running now (none has started yet, or the last one ended and the next waits
// for its supervisor): nothing listens, and the next turn will at the address.
struct BetweenTurns {
  Address address;
  bool operator==(const BetweenTurns&) const = default;
};
struct Unavailable {
  std::string reason;  // why no turn can be reached
  bool operator==(const Unavailable&) const = default;
};
}  // namespace turn

// The state of a member's live turn; on file the tag is the key `state` ("open",
// "between_turns" or "unavailable") inside the same object.
using Turn = std::variant<turn::Open, turn::BetweenTurns, turn::Unavailable>;

// The content of `control.json`.
struct TurnControlRecord {
  std::uint32_t schema_version = kTurnControlNewest;
  Turn turn;
  std::optional<std::filesystem::path> notes;  // the member's notes inbox, when it has one

  bool operator==(const TurnControlRecord&) const = default;
};

// The record's file form: one compact JSON object, keys in their fixed order, absent optional
// keys left out, no final newline. Nothing when a path is not valid UTF-8 and so has no text.
std::optional<std::string> render_turn_control(const TurnControlRecord& record);

// Replaces `control.json` in the member directory with a record of the newest version holding
// `turn` and `notes`. The file is written under a temporary name beside it and renamed into
// place, so a reader in another process sees the old record or the new one, never a part.
// Failures are silent: the member goes on whether or not its record could be published.
void write_turn_control(const std::filesystem::path& member_dir, const Turn& turn,
                        const std::optional<std::filesystem::path>& notes);

// Reads `control.json` of the member directory strictly (unknown and repeated keys refused,
// null for an optional key meaning absent). Fails with the text that the interrupt verb
// reports: no readable file, a text that is not such a record, or a version this build does not
// read.
std::expected<TurnControlRecord, std::string> read_turn_control(
    const std::filesystem::path& member_dir);

}  // namespace tessaloom
