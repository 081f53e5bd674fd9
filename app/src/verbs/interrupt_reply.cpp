/*
 * Turns the text printed by the harness driver into a checked ResponseWire. read_response_wire
 * parses the JSON, reads the fields through kWireSpec and then applies broken_invariant, and the
 * first stage that fails supplies the error text. A caller that gets a frame can therefore count
 * on a known mechanism when `ok` is true, and on an error and a reason when it is false. The
 * kReasons table serves both the reading of reason words and the public lookups.
 */
#include "app/verbs/interrupt_reply.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "driver/domain/harness/harness_descriptor.hpp"
#include "base/json/json_reader.hpp"
#include "base/record/record_vocabulary.hpp"

namespace tessaloom {
namespace {

using namespace base::record_vocabulary;

// Ties a refusal reason to its word on the wire and to the sentence reported to the user.
struct ReasonRow {
  ControlRefusalReason reason;
  std::string_view word;
  std::string_view text;
};

// The rows must stand in the order of the enumerators, because reason_row uses the enumerator's
// value as an index: NoActiveTurn is 1 and so takes the second row. A new reason needs its row at
// the matching position and a larger array size.
constexpr std::array<ReasonRow, 3> kReasons = {{
    {ControlRefusalReason::Unsupported, "unsupported",
     "the member's run has no out-of-band turn control to serve the request"},
    {ControlRefusalReason::NoActiveTurn, "no_active_turn",
     "the member is between turns: its run is alive but nothing is in flight to redirect"},
    {ControlRefusalReason::NotRunning, "not_running",
     "nothing is listening on the member's control socket, so its turn has already ended"},
}};

const ReasonRow& reason_row(ControlRefusalReason reason) {
  return kReasons[static_cast<std::size_t>(reason)];
}

// Matches the word exactly, including case. The words listed in the error text are written out by
// hand, so a change to kReasons has to be repeated there.
RecordResult<ControlRefusalReason> read_reason(const ValueRef& v) {
  auto word = base::read_text(v);
  if (!word) return std::unexpected(std::move(word.error()));
  for (const ReasonRow& row : kReasons) {
    if (row.word == *word) return row.reason;
  }
  return std::unexpected(v.error(fmt::format(
      "unknown variant `{}`, expected one of `unsupported`, `no_active_turn`, `not_running`",
      *word)));
}

// Only `v` and `ok` are required at this stage. Whether the other fields must be present or absent
// depends on `ok`, which a field table cannot express, so broken_invariant decides that.
constexpr std::array<FieldSpec<ResponseWire>, 6> kWireFields = {{
    {"v", Presence::required, into<&ResponseWire::v, base::read_u32>},
    {"ok", Presence::required, into<&ResponseWire::ok, base::read_bool>},
    {"error", Presence::optional, into<&ResponseWire::error, base::read_optional<base::read_text>>},
    {"reason", Presence::optional, into<&ResponseWire::reason, base::read_optional<read_reason>>},
    {"redirected", Presence::optional, into<&ResponseWire::redirected, base::read_bool>},
    {"mechanism", Presence::optional,
     into<&ResponseWire::mechanism, base::read_optional<base::read_text>>},
}};
// A reply from another program: keys this build does not know are passed over.
constexpr RecordSpec<ResponseWire> kWireSpec{"struct ResponseWire", kWireFields,
                                             base::SurplusForm::fewer_elements_in_array,
                                             /*sequence_form=*/false, /*ignore_unknown=*/true};

// The first broken invariant of a frame, in the order they are checked.
std::optional<std::string> broken_invariant(const ResponseWire& frame) {
  // The version comes before the other invariants, as those describe this version's frames. A
  // refused frame with `v` 1 and no reason is thus reported as an unsupported version, not as
  // lacking a reason.
  if (frame.v != kControlProtocolVersion) {
    return fmt::format("unsupported control protocol version {} (this bridlewick speaks v{})",
                       frame.v, kControlProtocolVersion);
  }
  // For example, version 2 with `ok` false and an error but no reason passes the first three
  // checks here and fails at the fourth.
  if (!frame.ok) {
    if (frame.mechanism) return "a refused control frame must not carry a mechanism";
    if (frame.redirected) {
      return "a refused control frame must not claim a redirection was delivered";
    }
    if (!frame.error) return "a refused control frame must carry an error";
    if (!frame.reason) return "a refused control frame must carry a reason";
    return std::nullopt;
  }
  if (frame.error || frame.reason) {
    return "a successful control frame must not carry an error or a refusal reason";
  }
  if (!frame.mechanism) return "a successful control frame must carry a mechanism";
  // An accepted frame may have `redirected` either way; its value is not checked here.
  if (!bridlewick::parse_control_mechanism(*frame.mechanism)) {
    return fmt::format("unknown control mechanism `{}`", *frame.mechanism);
  }
  return std::nullopt;
}

}  // namespace

std::string_view refusal_reason_word(ControlRefusalReason reason) {
  return reason_row(reason).word;
}

std::string_view refusal_reason_text(ControlRefusalReason reason) {
  return reason_row(reason).text;
}

std::expected<ResponseWire, std::string> read_response_wire(std::string_view text) {
  // Duplicate keys are refused because a frame with two `ok` values would otherwise have no single
  // meaning.
  auto value = base::parse_json(text, base::JsonReadOptions{.refuse_duplicate_keys = true});
  if (!value) return std::unexpected(value.error().render());
  auto frame = base::read_record(ValueRef(*value), kWireSpec);
  if (!frame) return std::unexpected(frame.error().text());
  if (auto broken = broken_invariant(*frame)) return std::unexpected(std::move(*broken));
  return std::move(*frame);
}

}  // namespace tessaloom
