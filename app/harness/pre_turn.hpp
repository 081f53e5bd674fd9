#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/member_config/launch_records.hpp"
#include "base/json/json_fwd.hpp"

namespace tessaloom {

struct EventEmitter;

// How one pre-turn command ended, in the words its event carries.
enum class PreTurnOutcome { Captured, Empty, Failed, Unspawnable, TimedOut, Cancelled };
std::string_view pre_turn_outcome_word(PreTurnOutcome outcome);

// Most bytes kept of each of a command's output streams; the rest is read and dropped.
inline constexpr std::size_t kPreTurnCaptureLimit = 16384;

// What one command gave the turn: its captured output, or the reason it has none.
struct PreTurnView {
  PreTurnCommand command;
  PreTurnOutcome outcome = PreTurnOutcome::Captured;
  bool unavailable = false;
  bool truncated = false;
  std::string text;  // the output of an available view, the reason of an unavailable one
};

// Whether the member was asked to stop, looked at while a command runs.
using PreTurnStop = std::function<bool()>;

// Runs one command in `worktree`, marked as one of the member's processes, and tells what came
// of it. Never fails: every failure is an unavailable view. A stop while it runs gives it what a
// stopped tool gets: SIGTERM to its process group, kToolStopGrace to clean up and exit, then
// SIGKILL; its view is then `Cancelled`.
PreTurnView run_pre_turn_command(const PreTurnCommand& command,
                                 const std::filesystem::path& worktree,
                                 const std::filesystem::path& member_dir,
                                 const PreTurnStop& stop_requested = {});

// An attribute value of the context block: line breaks become blanks, and the characters
// " & < > their entities.
std::string escape_context_text(std::string_view text);

// The <pre-turn-context> block of the views, without a newline after its closing tag.
std::string assemble_pre_turn_block(const std::vector<PreTurnView>& views);

// The `pre-turn-context` payload of one view.
base::Json pre_turn_event_value(const PreTurnView& view);

// Runs the member's pre-turn commands in order, emitting one `pre-turn-context` event each, and
// gives the prompt: the context block, a blank line and the task; the task alone without
// commands. Nothing once the member was asked to stop: the command that ran is stopped, and none
// after it starts.
std::optional<std::string> run_pre_turn(const std::vector<PreTurnCommand>& commands,
                                        const std::filesystem::path& worktree,
                                        const std::filesystem::path& member_dir,
                                        const EventEmitter& emitter, const std::string& task,
                                        const PreTurnStop& stop_requested = {});

}  // namespace tessaloom
