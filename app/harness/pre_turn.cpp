// A harness member's pre-turn commands: each runs in the member's worktree with its output
// captured (bounded), and what they printed, or why they could not, goes in front of the task as
// a context block.
#include "app/harness/pre_turn.hpp"

#include <signal.h>

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "app/event/emitter.hpp"
#include "app/scratch/scratch_process.hpp"
#include "base/json/json.hpp"
#include "base/proc/streaming_child.hpp"
#include "base/text/utf8.hpp"
#include "bus/bounds/bounds.hpp"

namespace tessaloom {
namespace {

using Clock = std::chrono::steady_clock;

// Prefixes without a closing ">", so a tag is caught whatever follows its name: "<view>", "<view
// name=..." and also "<viewer" all match.
constexpr std::array<std::string_view, 4> kBlockTags = {"<view", "</view", "<pre-turn-context",
                                                        "</pre-turn-context"};

// The longest well-formed UTF-8 prefix of what was kept.
std::string valid_prefix(const std::string& kept) {
  // The capture keeps a bounded number of bytes and can end in the middle of a multi-byte
  // character. Everything from the first invalid byte on is dropped, so later bytes go too even
  // where they are valid again.
  const std::size_t bad = base::find_invalid_utf8(kept);
  return bad == std::string::npos ? kept : kept.substr(0, bad);
}

// The last line of standard error, trimmed; empty when there is none.
std::string last_stderr_line(std::string_view text) {
  // Trimmed before the search, or the newline that ends most output would leave an empty last
  // line: "a\n  b\n" becomes "a\n  b", whose last line "  b" is trimmed once more to "b".
  std::string_view trimmed = base::trim_white_space(text);
  const std::size_t newline = trimmed.rfind('\n');
  std::string_view line = newline == std::string_view::npos ? trimmed : trimmed.substr(newline + 1);
  return std::string(base::trim_white_space(line));
}

// Builds the view for each outcome other than Captured. The reason takes the place of the output
// in `text`, so readers must look at `unavailable` before they treat `text` as output; `truncated`
// stays false.
PreTurnView unavailable(const PreTurnCommand& command, PreTurnOutcome outcome, std::string reason) {
  PreTurnView view;
  view.command = command;
  view.outcome = outcome;
  view.unavailable = true;
  view.text = std::move(reason);
  return view;
}

// Program and arguments reach a new process as C strings, which end at the first NUL, so a value
// holding one could not be passed on whole.
bool holds_nul(const PreTurnCommand& command) {
  if (command.program.find('\0') != std::string::npos) return true;
  for (const auto& arg : command.args) {
    if (arg.find('\0') != std::string::npos) return true;
  }
  return false;
}

// A body line of the block may not open or close the block's own tags.
std::string escape_body(std::string_view output) {
  while (output.ends_with('\n')) output.remove_suffix(1);
  std::string out;
  // Only a lower bound: each escaped "<" grows from one byte to four.
  out.reserve(output.size());
  for (std::size_t i = 0; i < output.size(); ++i) {
    if (output[i] == '<') {
      const std::string_view rest = output.substr(i);
      bool tag = false;
      // Looks at the text from this "<" on, so a tag is found anywhere in a line and not just at
      // its start.
      for (const auto prefix : kBlockTags) tag = tag || rest.starts_with(prefix);
      if (tag) {
        // Only the "<" is replaced and the rest is copied by the next rounds: "</view>" becomes
        // "&lt;/view>". Any other "<", as in "a < b", stays as printed so the output remains
        // readable.
        out += "&lt;";
        continue;
      }
    }
    out.push_back(output[i]);
  }
  return out;
}

}  // namespace

// The enumerator's value is the index into the table, so the words must stay in the order of
// PreTurnOutcome, and a new outcome needs its word at the same place.
std::string_view pre_turn_outcome_word(PreTurnOutcome outcome) {
  static constexpr std::array<std::string_view, 6> kWords = {
      "captured", "empty", "failed", "unspawnable", "timed_out", "cancelled"};
  return kWords[static_cast<std::size_t>(outcome)];
}

// The checks run in a fixed order: a command that cannot start, a stop, a run that did not end by
// exiting, and only then the exit status. Each of them returns its own view, so the status is
// judged only for a command that exited by itself.
PreTurnView run_pre_turn_command(const PreTurnCommand& command,
                                 const std::filesystem::path& worktree,
                                 const std::filesystem::path& member_dir,
                                 const PreTurnStop& stop_requested) {
  if (holds_nul(command)) {
    return unavailable(command, PreTurnOutcome::Unspawnable,
                       fmt::format("cannot run {}: {}", command.program, base::kNulInPathText));
  }
  base::ChildSpec spec;
  spec.program = command.program;
  spec.args = command.args;
  spec.cwd = worktree;
  // The variable carries the member's scratch directory into the command's environment, which
  // marks it as the member's process; the stop paths below look for leftovers by the same
  // member_dir.
  spec.env_add.emplace_back(std::string(kScratchDirVar), scratch_dir_text(member_dir));
  auto spawned = base::ChildProcess::spawn(spec);
  if (!spawned) {
    return unavailable(command, PreTurnOutcome::Unspawnable,
                       fmt::format("cannot run {}: {}", command.program, spawned.error().text));
  }
  base::StreamingChild child(std::move(*spawned));
  // The cap bounds what is kept of each stream; whether standard output went over it is asked
  // later through cut().
  child.set_output_cap(kPreTurnCaptureLimit);
  base::RunUntil until;
  until.deadline = Clock::now() + command.timeout;  // also for pipes held open after the exit
  until.stop_requested = stop_requested;
  const auto ended = child.run(until);

  if (ended && *ended == base::StreamEnd::stopped) {
    // A stop is a stop whatever runs: the command cleans up as a tool would, within the same
    // grace, and only what it left behind is ended at once.
    child.stop(kToolStopGrace);
    // Read after the stop has returned, so it tells how the stop ended: SIGKILL here means the
    // grace ran out, anything else that the command ended within it.
    const base::ExitStatus status = base::decode_wait_status(child.raw_status().value_or(0));
    // Runs after the command itself is gone, so the count in the message covers only what it left
    // behind.
    const std::uint64_t left = signal_scratch_processes(member_dir);
    return unavailable(
        command, PreTurnOutcome::Cancelled,
        fmt::format("{} was stopped as the member was asked to stop: SIGTERM, then {}{}",
                    command.program,
                    status.signal == SIGKILL
                        ? fmt::format("SIGKILL when it had not ended within {} s",
                                      kToolStopGrace.count() / 1000)
                        : fmt::format("it ended within the {} s it was given",
                                      kToolStopGrace.count() / 1000),
                    left == 0 ? std::string()
                              : fmt::format("; {} process(es) it left were stopped", left)));
  }

  // A status that cannot be asked for is handled as a timeout.
  if (!ended || *ended != base::StreamEnd::exited) {
    // The returned count goes into the reason, so the model and the event both learn how many
    // processes ended with the command.
    const std::uint64_t stopped = stop_child_with_scratch(child.process(), member_dir);
    return unavailable(
        command, PreTurnOutcome::TimedOut,
        fmt::format("{} did not finish inside {}s, so the turn went on without it ({} process(es) "
                    "were stopped with it)",
                    command.program, command.timeout.count(), stopped));
  }
  // The command has exited, but something it left in the background may still hold its output
  // open: past the deadline its whole group is stopped and what was read so far is its output.
  if (child.output_open()) child.stop(std::nullopt);
  const base::ExitStatus status = base::decode_wait_status(child.raw_status().value_or(0));

  const std::string out = valid_prefix(child.captured(base::OutputStreamId::out));
  if (status.exited_with(0)) {
    // Output of nothing but white space counts as none: a command that prints "\n" and exits 0
    // gives an Empty view with a reason, not an empty body.
    if (base::is_blank(out)) {
      return unavailable(command, PreTurnOutcome::Empty,
                         fmt::format("{} exited 0 having printed nothing", command.program));
    }
    PreTurnView view;
    view.command = command;
    view.outcome = PreTurnOutcome::Captured;
    view.text = out;
    view.truncated = child.cut(base::OutputStreamId::out);
    return view;
  }
  // Without an exit code the command was ended by a signal. What a failed command wrote to
  // standard output is not used; only its last line of standard error is, as in "tool exited 2: no
  // such ref".
  const std::string how =
      status.code ? fmt::format("exited {}", *status.code) : "was ended by a signal";
  const std::string last =
      last_stderr_line(valid_prefix(child.captured(base::OutputStreamId::err)));
  return unavailable(
      command, PreTurnOutcome::Failed,
      fmt::format("{} {}{}", command.program, how, last.empty() ? std::string() : ": " + last));
}

// Works one character at a time over the input and never over its own output, so the "&" of an
// added entity is not escaped again: a"<b becomes a&quot;&lt;b. A "\r\n" gives two blanks.
std::string escape_context_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '\n':
      case '\r':
        out.push_back(' ');
        break;
      case '"':
        out += "&quot;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Views keep the order the commands ran in. One without output becomes a self-closing element with
// its reason as an attribute; one with output carries it as the body.
std::string assemble_pre_turn_block(const std::vector<PreTurnView>& views) {
  std::string block = "<pre-turn-context>\n";
  for (const auto& view : views) {
    block += "<view name=\"" + escape_context_text(view.command.label) + "\"";
    if (view.unavailable) {
      block += " unavailable=\"" + escape_context_text(view.text) + "\" />\n";
      continue;
    }
    if (view.truncated) {
      block += fmt::format(" truncated=\"kept the first {} bytes\"", kPreTurnCaptureLimit);
    }
    // The body gets the lighter escaping, tags only, since it is text and not an attribute.
    // escape_body strips trailing newlines, so exactly one stands before the closing tag.
    block += ">\n" + escape_body(view.text) + "\n</view>\n";
  }
  block += "</pre-turn-context>";
  return block;
}

// The event describes the output without carrying it: a captured view reports its size, others a
// size of 0 and the reason as detail.
base::Json pre_turn_event_value(const PreTurnView& view) {
  base::Json payload = base::Json::object();
  payload["label"] = view.command.label;
  // One flat array with the program first and its arguments after it, so a program "p" with
  // arguments "x" and "y" gives ["p","x","y"].
  base::Json command = base::Json::array({view.command.program});
  for (const auto& arg : view.command.args) command.push_back(arg);
  payload["command"] = std::move(command);
  payload["outcome"] = pre_turn_outcome_word(view.outcome);
  const bool captured = view.outcome == PreTurnOutcome::Captured;
  // Counts the bytes kept, after the cap and the cut to valid UTF-8 but before any escaping for
  // the block.
  payload["bytes"] = captured ? view.text.size() : 0;
  if (captured && view.truncated) payload["truncated"] = true;
  if (view.unavailable) payload["detail"] = quillmere::bound_tail(view.text).text;
  return payload;
}

std::optional<std::string> run_pre_turn(const std::vector<PreTurnCommand>& commands,
                                        const std::filesystem::path& worktree,
                                        const std::filesystem::path& member_dir,
                                        const EventEmitter& emitter, const std::string& task,
                                        const PreTurnStop& stop_requested) {
  // Without commands the task goes through unchanged, with no empty context block, and the stop is
  // not looked at here.
  if (commands.empty()) return task;
  std::vector<PreTurnView> views;
  views.reserve(commands.size());
  for (const auto& command : commands) {
    // The function may be empty, and calling an empty std::function throws, so it is tested first.
    // A stop seen here emits no event for the command that did not start.
    if (stop_requested && stop_requested()) return std::nullopt;
    views.push_back(run_pre_turn_command(command, worktree, member_dir, stop_requested));
    // Emitted before the check for a cancel, so a command that was stopped midway still leaves its
    // event. A failure or timeout does not end the loop: the next command runs and the prompt
    // carries the reason.
    emit_event(emitter, EventKind::PreTurnContext, pre_turn_event_value(views.back()));
    if (views.back().outcome == PreTurnOutcome::Cancelled) return std::nullopt;
  }
  return assemble_pre_turn_block(views) + "\n\n" + task;
}

}  // namespace tessaloom
