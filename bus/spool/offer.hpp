#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/json_writer.hpp"
#include "bus/spool/document_kind.hpp"
#include "base/json/json.hpp"

namespace quillmere {

// The schema version of every spool document this build reads and writes.
inline constexpr std::uint32_t kSpoolSchemaVersion = 1;

// One document offered to a spool (`<id>.offer.json`): exactly the keys `schema_version`,
// `schema` and `message`, each once.
struct Offer {
  std::uint32_t schema_version = kSpoolSchemaVersion;
  DocumentKind schema;
  base::Json message;  // read later as the receiver's message type
};

// Reads an offer's bytes strictly: JSON with only white space after it, then the version gate,
// then the keys in the order they stand. A failure gives the reason alone ("it declares
// schema_version none, and this build reads 1", "unknown field `x`, expected one of ...",
// "duplicate field `schema`", "missing field `message`", "... is not a schema id: ..."); the
// receiver puts the document's path in front.
std::expected<Offer, std::string> read_offer(std::string_view bytes);

// What became of an offered message, written to `<id>.answer.json`.
struct Answer {
  struct Disposition {
    base::Json value;  // the host took the message; the value is the host's
  };
  struct Closed {
    std::string reason;  // the spool closed before the host could take it
  };
  struct Refused {
    std::string reason;  // the message was not taken
  };
  std::variant<Disposition, Closed, Refused> outcome;

  static Answer disposition(base::Json value) { return {Disposition{std::move(value)}}; }
  static Answer closed(std::string reason) { return {Closed{std::move(reason)}}; }
  static Answer refused(std::string reason) { return {Refused{std::move(reason)}}; }
};

// The answer as JSON: {"disposition":...}, {"closed":{"reason":...}} or {"refused":{"reason":...}}.
base::Json answer_to_json(const Answer& answer);

// Why a value cannot go into an answer unchanged: a string or key that is not UTF-8 (the writer
// would replace its bytes) or a number that is not finite (the writer would write null). Empty
// when it can.
std::string unserializable_reason(const base::Json& value);

}  // namespace quillmere
