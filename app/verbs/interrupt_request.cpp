// The exchange with the harness driver's executable that interrupts a live turn: the command
// line it is given, running it, and reading its one reply frame into an outcome.
#include "app/verbs/interrupt_request.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/error/try.hpp"
#include "base/json/json_reader.hpp"
#include "base/proc/child_process.hpp"
#include "base/record/record_messages.hpp"
#include "base/record/record_vocabulary.hpp"
#include "base/text/utf8.hpp"
#include "driver/domain/harness/harness_descriptor.hpp"

namespace tessaloom {

namespace {

using namespace base::record_vocabulary;

using bridlewick::RefusalReason;

// What the verb says of each reason, in the reasons' order.
constexpr std::array<std::string_view, bridlewick::kRefusalReasonWords.size()> kReasonTexts = {
    "the member's run has no out-of-band turn control to serve the request",
    "the member is between turns: its run is alive but nothing is in flight to redirect",
    // No listener is all the driver can see: a turn that ended, and one whose harness has no way
    // in while it runs, leave the socket alike.
    "nothing is listening on the member's control socket: its turn has ended, or its harness "
    "takes no interrupt while it runs (qwen never does, opencode only with `stream: false`)",
    "the member's turn is starting: its harness's server is still coming up and no prompt has "
    "gone out, so there is nothing yet to redirect (an interrupt without input stops the turn)",
};

// The reason's word only as text: the map form the driver's own reader takes is refused.
RecordResult<RefusalReason> read_reason(const ValueRef& v) {
  // BASE_TRY hands back read_text's own error when the value is not text. A word that is text but
  // unknown gets the error below instead, raised at `v` and naming the accepted words.
  auto word = BASE_TRY(base::read_text(v));
  if (auto reason = bridlewick::parse_refusal_reason(word)) return *reason;
  return std::unexpected(
      v.error(base::unknown_variant_message(word, bridlewick::kRefusalReasonWords)));
}

// Presence::optional only lets a key be missing at this stage. Which of these fields must be there
// depends on `ok`, and broken_invariant settles that once the whole frame is read.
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
  // The version comes first because the later rules hold for this version alone: a frame with `v`
  // 3 is reported as unsupported whatever else is wrong with it.
  if (frame.v != kControlProtocolVersion) {
    return fmt::format("unsupported control protocol version {} (this bridlewick speaks v{})",
                       frame.v, kControlProtocolVersion);
  }
  // What a refusal must not claim is checked before what it must carry, so a refused frame with a
  // mechanism and no error is reported for the mechanism.
  if (!frame.ok) {
    if (frame.mechanism) return "a refused control frame must not carry a mechanism";
    if (frame.redirected) {
      return "a refused control frame must not claim a redirection was delivered";
    }
    if (!frame.error) return "a refused control frame must carry an error";
    // request_interrupt dereferences `reason` on every refused frame without testing it, and
    // relies on this check to do so.
    if (!frame.reason) return "a refused control frame must carry a reason";
    return std::nullopt;
  }
  if (frame.error || frame.reason) {
    return "a successful control frame must not carry an error or a refusal reason";
  }
  if (!frame.mechanism) return "a successful control frame must carry a mechanism";
  // The parsed value is used only as a test; the frame keeps the mechanism as text. `redirected`
  // is not looked at for a successful frame, so either value passes.
  if (!bridlewick::parse_control_mechanism(*frame.mechanism)) {
    return fmt::format("unknown control mechanism `{}`", *frame.mechanism);
  }
  return std::nullopt;
}

}  // namespace

// The enumerator's value is the index, so RefusalReason, kRefusalReasonWords and kReasonTexts must
// keep one order. A new reason needs its text at the same position: too many texts do not compile,
// but std::array fills a missing one with an empty view.
std::string_view refusal_reason_text(RefusalReason reason) {
  return kReasonTexts[static_cast<std::size_t>(reason)];
}

// Three stages run in turn, each working on the result of the one before: JSON syntax, the
// record's shape by kWireSpec, then the rules that tie fields together. The first to fail supplies
// the error string.
std::expected<ResponseWire, std::string> read_response_wire(std::string_view text) {
  auto value = base::parse_json(text, base::JsonReadOptions{.refuse_duplicate_keys = true});
  if (!value) return std::unexpected(value.error().render());
  auto frame = base::read_record(ValueRef(*value), kWireSpec);
  if (!frame) return std::unexpected(frame.error().text());
  if (auto broken = broken_invariant(*frame)) return std::unexpected(std::move(*broken));
  return std::move(*frame);
}

// Each flag and its value are separate elements, so text with spaces stays one argument. Session
// `s1`, directory `/w`, no session directory and input `go left` give ten elements, ending in
// `--input` and `go left`.
std::vector<std::string> interrupt_arguments(const Address& address,
                                             const std::optional<std::string>& input) {
  std::vector<std::string> args{"interrupt", "--session", address.session};
  if (address.session_dir) {
    args.push_back("--session-dir");
    args.push_back(address.session_dir->string());
  }
  args.push_back("--cwd");
  args.push_back(address.cwd.string());
  args.push_back("--format");
  args.push_back("json");
  args.push_back("--compact");
  // The test is on the optional, not on its text: an empty input still adds `--input` followed by
  // an empty argument.
  if (input) {
    args.push_back("--input");
    args.push_back(*input);
  }
  return args;
}

InterruptOutcome request_interrupt(std::string_view program, const Address& address,
                                   const std::optional<std::string>& input) {
  base::ChildSpec spec;
  spec.program = std::string(program);
  spec.args = interrupt_arguments(address, input);
  // With the null device as its input the child reads end of file at once instead of waiting on
  // the caller's terminal. Output and error get separate pipes because the whole of the output
  // must parse as one frame.
  spec.stdin_mode = base::ChildStdio::null;
  spec.stdout_mode = base::ChildStdio::pipe;
  spec.stderr_mode = base::ChildStdio::pipe;
  auto run = base::run_captured(std::move(spec));
  if (!run) {
    return interrupt_outcome::Failed{
        fmt::format("cannot run `{} interrupt`: {}. Is bridlewick installed and on PATH?", program,
                    run.error().text)};
  }
  // The bytes may not be valid UTF-8, hence the lossy conversion before they go into a message.
  // The copy into std::string is made while the conversion's temporary result still exists.
  const std::string stderr_text(base::trim_white_space(base::utf8_lossy(run->stderr_bytes)));
  auto frame = read_response_wire(run->stdout_bytes);
  // The exit status is consulted only when no frame could be read; a readable frame decides the
  // outcome by itself, whatever the status.
  if (!frame) {
    if (run->status.exited_with(2)) return interrupt_outcome::InputRefused{stderr_text};
    return interrupt_outcome::Failed{
        fmt::format("`{} interrupt` answered nothing this build could read ({}); its standard "
                    "error said: {}",
                    program, frame.error(), stderr_text)};
  }
  // `effect` stays empty here, and the frame's `redirected` and `mechanism` have no part in the
  // outcome.
  if (frame->ok) return interrupt_outcome::Delivered{};
  // The text comes from this program's own table; the frame's `error` wording is not passed on.
  return interrupt_outcome::NotDelivered{std::string(refusal_reason_text(*frame->reason))};
}

}  // namespace tessaloom
