// A harness member's pre-turn commands: each runs in the member's worktree with its output
// captured (bounded), and what they printed, or why they could not, goes in front of the task as
// a context block.
#include "app/harness/pre_turn.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "app/event/emitter.hpp"
#include "app/scratch/scratch_process.hpp"
#include "base/fs/fd_io.hpp"
#include "base/json/json.hpp"
#include "base/proc/child_process.hpp"
#include "base/text/utf8.hpp"
#include "bus/bounds/bounds.hpp"

namespace tessaloom {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPollStep = std::chrono::milliseconds(20);
constexpr std::size_t kChunk = 8192;
constexpr std::array<std::string_view, 4> kBlockTags = {"<view", "</view", "<pre-turn-context",
                                                        "</pre-turn-context"};

// One captured stream: what was kept, whether anything had to be dropped.
struct Capture {
  base::UniqueFd* fd = nullptr;
  std::string kept;
  bool cut = false;

  void take(std::string_view chunk) {
    const std::size_t room = kPreTurnCaptureLimit - std::min(kept.size(), kPreTurnCaptureLimit);
    if (chunk.size() > room) cut = true;
    kept.append(chunk.substr(0, std::min(room, chunk.size())));
  }
  // The longest well-formed UTF-8 prefix of what was kept.
  std::string text() const {
    const std::size_t bad = base::find_invalid_utf8(kept);
    return bad == std::string::npos ? kept : kept.substr(0, bad);
  }
};

// Reads whatever is ready on the open pipes, waiting at most `wait`; a pipe at its end (or
// failing) is closed.
void read_ready(std::array<Capture, 2>& captures, std::chrono::milliseconds wait) {
  std::array<pollfd, 2> entries{};
  std::array<Capture*, 2> owners{};
  nfds_t count = 0;
  for (auto& capture : captures) {
    if (!capture.fd->valid()) continue;
    entries[count] = {capture.fd->get(), POLLIN, 0};
    owners[count++] = &capture;
  }
  if (count == 0) {
    std::this_thread::sleep_for(wait);
    return;
  }
  if (::poll(entries.data(), count, static_cast<int>(wait.count())) <= 0) return;
  char buffer[kChunk];
  for (nfds_t i = 0; i < count; ++i) {
    if (entries[i].revents == 0) continue;
    const ssize_t n =
        base::retry_on_eintr([&] { return ::read(owners[i]->fd->get(), buffer, sizeof buffer); });
    if (n > 0) {
      owners[i]->take(std::string_view(buffer, static_cast<std::size_t>(n)));
    } else {
      owners[i]->fd->reset();  // end of file; a read error counts as one
    }
  }
}

// The last line of standard error, trimmed; empty when there is none.
std::string last_stderr_line(std::string_view text) {
  std::string_view trimmed = base::trim_white_space(text);
  const std::size_t newline = trimmed.rfind('\n');
  std::string_view line = newline == std::string_view::npos ? trimmed : trimmed.substr(newline + 1);
  return std::string(base::trim_white_space(line));
}

PreTurnView unavailable(const PreTurnCommand& command, PreTurnOutcome outcome, std::string reason) {
  PreTurnView view;
  view.command = command;
  view.outcome = outcome;
  view.unavailable = true;
  view.text = std::move(reason);
  return view;
}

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
  out.reserve(output.size());
  for (std::size_t i = 0; i < output.size(); ++i) {
    if (output[i] == '<') {
      const std::string_view rest = output.substr(i);
      bool tag = false;
      for (const auto prefix : kBlockTags) tag = tag || rest.starts_with(prefix);
      if (tag) {
        out += "&lt;";
        continue;
      }
    }
    out.push_back(output[i]);
  }
  return out;
}

}  // namespace

std::string_view pre_turn_outcome_word(PreTurnOutcome outcome) {
  static constexpr std::array<std::string_view, 5> kWords = {"captured", "empty", "failed",
                                                             "unspawnable", "timed_out"};
  return kWords[static_cast<std::size_t>(outcome)];
}

PreTurnView run_pre_turn_command(const PreTurnCommand& command,
                                 const std::filesystem::path& worktree,
                                 const std::filesystem::path& member_dir) {
  if (holds_nul(command)) {
    return unavailable(command, PreTurnOutcome::Unspawnable,
                       fmt::format("cannot run {}: {}", command.program, base::kNulInPathText));
  }
  base::ChildSpec spec;
  spec.program = command.program;
  spec.args = command.args;
  spec.cwd = worktree;
  spec.env_add.emplace_back(std::string(kScratchDirVar), scratch_dir_text(member_dir));
  auto spawned = base::ChildProcess::spawn(spec);
  if (!spawned) {
    return unavailable(command, PreTurnOutcome::Unspawnable,
                       fmt::format("cannot run {}: {}", command.program, spawned.error().text));
  }
  base::ChildProcess child = std::move(*spawned);
  const pid_t group = child.pid();  // the child leads its own process group
  std::array<Capture, 2> captures{Capture{&child.stdout_pipe()}, Capture{&child.stderr_pipe()}};
  const auto deadline = Clock::now() + command.timeout;

  std::optional<base::ExitStatus> status;
  for (;;) {
    if (!status) {
      auto waited = child.wait_for(std::chrono::nanoseconds(0));
      if (!waited) break;  // a status that cannot be asked for is handled as a timeout
      status = *waited;
    }
    const bool pipes_open = captures[0].fd->valid() || captures[1].fd->valid();
    if (status && !pipes_open) break;
    const auto now = Clock::now();
    if (now >= deadline) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    read_ready(captures,
               std::min<std::chrono::milliseconds>(left + std::chrono::milliseconds(1), kPollStep));
  }

  if (!status) {
    child.kill_group(SIGKILL);
    (void)child.wait();
    const std::uint64_t stopped = signal_scratch_processes(member_dir);
    return unavailable(
        command, PreTurnOutcome::TimedOut,
        fmt::format("{} did not finish inside {}s, so the turn went on without it ({} process(es) "
                    "were stopped with it)",
                    command.program, command.timeout.count(), stopped));
  }
  // The command has exited, but something it left in the background may still hold its output
  // open: past the deadline its whole group is stopped and what was read so far is its output.
  if (captures[0].fd->valid() || captures[1].fd->valid()) {
    (void)::kill(-group, SIGKILL);
    for (auto& capture : captures) capture.fd->reset();
  }

  const std::string out = captures[0].text();
  if (status->exited_with(0)) {
    if (base::is_blank(out)) {
      return unavailable(command, PreTurnOutcome::Empty,
                         fmt::format("{} exited 0 having printed nothing", command.program));
    }
    PreTurnView view;
    view.command = command;
    view.outcome = PreTurnOutcome::Captured;
    view.text = out;
    view.truncated = captures[0].cut;
    return view;
  }
  const std::string how =
      status->code ? fmt::format("exited {}", *status->code) : "was ended by a signal";
  const std::string last = last_stderr_line(captures[1].text());
  return unavailable(
      command, PreTurnOutcome::Failed,
      fmt::format("{} {}{}", command.program, how, last.empty() ? std::string() : ": " + last));
}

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
    block += ">\n" + escape_body(view.text) + "\n</view>\n";
  }
  block += "</pre-turn-context>";
  return block;
}

base::Json pre_turn_event_value(const PreTurnView& view) {
  base::Json payload = base::Json::object();
  payload["label"] = view.command.label;
  base::Json command = base::Json::array({view.command.program});
  for (const auto& arg : view.command.args) command.push_back(arg);
  payload["command"] = std::move(command);
  payload["outcome"] = pre_turn_outcome_word(view.outcome);
  const bool captured = view.outcome == PreTurnOutcome::Captured;
  payload["bytes"] = captured ? view.text.size() : 0;
  if (captured && view.truncated) payload["truncated"] = true;
  if (view.unavailable) payload["detail"] = quillmere::bound_tail(view.text).text;
  return payload;
}

std::string run_pre_turn(const std::vector<PreTurnCommand>& commands,
                         const std::filesystem::path& worktree,
                         const std::filesystem::path& member_dir, const EventEmitter& emitter,
                         const std::string& task) {
  if (commands.empty()) return task;
  std::vector<PreTurnView> views;
  views.reserve(commands.size());
  for (const auto& command : commands) {
    views.push_back(run_pre_turn_command(command, worktree, member_dir));
    emit_event(emitter, EventKind::PreTurnContext, pre_turn_event_value(views.back()));
  }
  return assemble_pre_turn_block(views) + "\n\n" + task;
}

}  // namespace tessaloom
