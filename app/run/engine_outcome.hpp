#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "app/event/envelope.hpp"
#include "app/event/payloads.hpp"
#include "app/runstore/member_outcome.hpp"
#include "base/json/json_fwd.hpp"

namespace tessaloom {

// What a member engine returns for one run of its member. The died variant carries the whole
// record that was published as member-died.
namespace engine_outcome {
struct Settled {
  bool operator==(const Settled&) const = default;
};
struct Incomplete {
  bool operator==(const Incomplete&) const = default;
};
struct Died {
  FailureDisposition disposition;
  bool operator==(const Died&) const = default;
};
struct Unstartable {
  std::string text;
  bool operator==(const Unstartable&) const = default;
};
}  // namespace engine_outcome

using EngineOutcome = std::variant<engine_outcome::Settled, engine_outcome::Incomplete,
                                   engine_outcome::Died, engine_outcome::Unstartable>;

inline bool is_settled(const EngineOutcome& o) {
  return std::holds_alternative<engine_outcome::Settled>(o);
}

// The outcome as the run keeps it: a death keeps only its rule.
MemberOutcome outcome_for_record(const EngineOutcome& outcome);

// Leaves the member's `ended` file (its outcome, and a death's cause) once its clock is gone for
// the rest of the run.
void note_member_ended(const std::filesystem::path& member_dir, const EngineOutcome& outcome);

// The same from the event that tells the member's end (member-settled, member-died with its
// payload), for a member whose run is its last: left before that event is written, so that
// whoever read of the end finds it recorded. Other events leave nothing.
void note_member_ended(const std::filesystem::path& member_dir, EventKind kind,
                       const base::Json& payload);

// A member's end as its `ended` file records it: its outcome, and a death's cause word.
struct EndedRecord {
  MemberOutcome outcome;
  std::optional<std::string> cause;
};

// The end an ending event tells (member-settled, member-died with its payload); none for any
// other event, or a payload that names no rule.
std::optional<EndedRecord> ended_record_of(EventKind kind, const base::Json& payload);

// Writes the member's `ended` file from the record.
void write_ended_record(const std::filesystem::path& member_dir, const EndedRecord& record);

// One member's outcome on its way to whoever waits for it.
struct OutcomeMessage {
  std::string member;
  EngineOutcome outcome;
};

}  // namespace tessaloom
