#pragma once

// The JSON-RPC dialogue of a controlled app-server or ACP turn: pure state and message
// building. The live turn writes the frames it returns and feeds it every line the child
// prints; nothing here touches a descriptor.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json_fwd.hpp"
#include "driver/domain/config/config_enums.hpp"
#include "driver/domain/control/acp_notice.hpp"
#include "driver/domain/harness/harness_descriptor.hpp"
#include "driver/domain/turn/usage.hpp"

namespace bridlewick {

enum class DialoguePhase { Initializing, Opening, InTurn, Finished };

// One dialogue; `mechanism` is CodexAppServer or AcpCancel. Request ids share one counter.
// `text` holds every agent message of its turns, one per line; `current_item_start` is where the
// message in `current_item` begins, so its completed form replaces the deltas it came in.
// `usage` is what the dialogue's turns were billed, none while nothing said it. The app server
// bills each request of its turns (`last` of its token usage updates), summed; its `total` is
// the thread's, earlier turns included, kept as `thread_total` so that a named session's record
// can count on from it; an update counts only for a turn the dialogue started (`own_turns`), as
// one may come for a turn whose id is not known yet. An ACP agent's answer to a prompt may
// carry `usage`: copilot's counts everything its process served the session so far, earlier
// prompts of the dialogue included, so the last one said is the dialogue's usage and, as the
// dialogue opened the session, the session's total too. How its last turn ended:
// `turn_status` the status that turn reported ("completed", "interrupted", "failed"), `failure`
// what went wrong in words that follow the harness's name ("refused `thread/start`: ...",
// "reported that its turn failed: ..."), none while nothing did, and `failure_kind` the cause
// those words name where their own form says it (a notice's HTTP status). `stopped`: our stop (an
// interrupt without input, not followed by a redirection) was taken, so the turn ends `cancelled`
// whatever the harness says of its end; `prompted`: a prompt went out; `interrupt_held`: an app
// server's interrupt waits for the id of the turn in flight, and goes out once it is known.
struct JsonRpcDialogue {
  std::optional<std::uint64_t> pending_turn_request;
  std::string prompt;
  std::string working_directory;
  std::optional<std::string> model;
  std::optional<std::string> resume_thread;
  std::string resume_method = "thread/resume";
  bool deny_approvals = false;
  PermissionMode permission_mode = PermissionMode::Default;
  std::string text;
  std::optional<std::string> session_id;
  std::optional<std::string> reported_model;
  std::optional<std::pair<std::string, std::string>> model_mismatch;  // requested, reported
  std::optional<std::string> turn_id;
  std::optional<std::string> current_item;
  std::size_t current_item_start = 0;
  std::optional<Usage> usage;
  std::vector<std::string> own_turns;
  std::vector<std::pair<std::string, Usage>> unplaced_usage;  // by turn id, not (yet) own
  std::vector<std::string> usage_refused;  // figures that could be no count, in words
  std::optional<Usage> thread_total;
  std::optional<std::string> turn_status;
  std::optional<std::string> failure;
  std::optional<FailureKind> failure_kind;
  std::optional<std::string> pending_redirection;
  bool stopped = false;
  bool prompted = false;
  bool interrupt_held = false;
  // The app server's interrupt on its way (the id of the request), whether the turn in flight has
  // begun (`turn/started`), and how often an interrupt was refused: codex refuses one that reaches
  // it before the turn begins, though it answered the turn's request with the turn's id, and it
  // is then asked again once the turn has begun.
  std::optional<std::uint64_t> interrupt_request;
  bool turn_running = false;
  std::uint32_t interrupt_refusals = 0;
  // ACP: the failure notice the tool sent as message text in the turn in flight (see
  // acp_notice.hpp), while nothing was said after it: the turn's ending, no answer.
  std::optional<AcpNotice> failure_notice;
  std::uint64_t next_id = 1;
  std::uint64_t initialize_id = 0;
  std::uint64_t session_request_id = 0;
  DialoguePhase phase = DialoguePhase::Initializing;
  ControlMechanism mechanism = ControlMechanism::CodexAppServer;
};

// What one step of the dialogue asks of the live turn: lines to write (each ends in a line
// feed), nothing, or the end of the dialogue.
struct DialogueStep {
  enum class Kind { Frames, Nothing, Finished };
  Kind kind = Kind::Nothing;
  std::vector<std::string> frames;
};

// The "initialize" request; records its id.
std::string jsonrpc_initialize(JsonRpcDialogue& dialogue);

// Moves the dialogue on by one line the harness printed.
DialogueStep drive_jsonrpc_dialogue(JsonRpcDialogue& dialogue, std::string_view line);

// Ends the turn in flight: starts the redirected turn when one is pending, else finishes.
DialogueStep jsonrpc_start_turn(JsonRpcDialogue& dialogue);

// What an interrupt asks of the dialogue: the protocol's cancel line to write now; nothing to
// write now, the interrupt being the dialogue's to carry out (a stop before the prompt went out,
// which then never goes out; an app server's interrupt before its turn has an id, sent once it
// has); or a refusal, no turn being in flight (the dialogue ended) or none yet to redirect (no
// prompt went out). `replaced_redirection`: the stop dropped a redirection not yet carried out.
struct DialogueInterrupt {
  enum class Kind { Frame, Held, NoTurn, Starting };
  Kind kind = Kind::NoTurn;
  std::string frame;
  bool replaced_redirection = false;
};

// Takes an interrupt for the turn in flight: an input becomes the pending redirection, and no
// input is our stop, which drops a pending redirection (the turn then ends `cancelled`).
DialogueInterrupt jsonrpc_interrupt(JsonRpcDialogue& dialogue,
                                    const std::optional<std::string>& input);

void append_dialogue_delta(JsonRpcDialogue& dialogue, const std::optional<std::string>& item_id,
                           std::string_view delta);

// A message item the harness reported whole: its text replaces the deltas of the same item, or
// joins the text as a new message when none came.
void complete_dialogue_item(JsonRpcDialogue& dialogue, const std::optional<std::string>& item_id,
                            std::string_view text);

// Adds one request's billed tokens (the app server's `tokenUsage.last`) to the dialogue's usage
// when they are for one of its turns (`turn_id`, none when the update names no turn).
void add_dialogue_usage(JsonRpcDialogue& dialogue, const std::optional<std::string>& turn_id,
                        const base::Json& last);

enum class PermissionOptionKind { AllowOnce, AllowAlways, RejectOnce, RejectAlways, Other };
PermissionOptionKind parse_permission_option_kind(std::string_view word);

// The first allow_once option, else the first allow_always one; never a reject option.
std::optional<std::string> choose_permission_option(const base::Json& options);

// The trimmed collected text, none when empty, and the source it is reported under.
std::optional<std::string> dialogue_text(const JsonRpcDialogue& dialogue);
std::string_view dialogue_text_source(ControlMechanism mechanism);
// The source the dialogue's usage is reported under: the app server's token usage updates, or
// the ACP agent's answers to its prompts.
std::string_view dialogue_usage_source(ControlMechanism mechanism);

// One line each: a request with an id, and a notification.
std::string jsonrpc_envelope(std::uint64_t id, std::string_view method, const base::Json& params);
std::string jsonrpc_method_message(std::string_view method, const base::Json& params);

}  // namespace bridlewick
