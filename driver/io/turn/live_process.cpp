// A harness child from spawn to reaping: the command, the reader threads that cut each pipe
// into timed lines, the stdin writer, the sliced waits and the group stop.
#include "driver/io/turn/live_process.hpp"

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/fs/os_error.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/text/utf8.hpp"
#include "driver/io/turn/cancel_signals.hpp"
#include "driver/io/turn/spawn_hook.hpp"

namespace bridlewick {

static_assert(sizeof(pid_t) <= sizeof(std::int32_t), "a child's process id fits 32 bits");

// One pipe's channel: one sender (the reader thread), one receiver (the stream). A message
// without a chunk is End. Unbounded unless the receiver limits the bytes waiting in it; then the
// sender waits for room, and the child, its pipe full, waits with it.
struct PipeChannel {
  std::mutex mutex;
  std::condition_variable ready;
  std::condition_variable drained;
  std::deque<std::optional<OutputChunk>> queue;
  std::size_t queued_bytes = 0;
  std::size_t queue_limit = 0;  // 0: unbounded
  bool receiver_gone = false;
  bool sender_gone = false;

  bool send(std::optional<OutputChunk> message) {
    std::unique_lock lock(mutex);
    const std::size_t size = message ? message->bytes.size() : 0;
    if (queue_limit != 0) {
      // One message larger than the limit still goes, alone.
      drained.wait(lock, [&] {
        return receiver_gone || queued_bytes == 0 || queued_bytes + size <= queue_limit;
      });
    }
    if (receiver_gone) return false;
    queued_bytes += size;
    queue.push_back(std::move(message));
    ready.notify_one();
    return true;
  }
  void sender_done() {
    std::lock_guard lock(mutex);
    sender_gone = true;
    ready.notify_one();
  }
};

struct StreamAccess {
  static PipeChannel& channel(OutputStream& stream) { return *stream.channel_; }
};

namespace {

// The body of a reader thread: whole lines as they complete, the tail last, then End. A
// receiver that has gone away ends the thread at its next send.
void read_pipe_loop(base::UniqueFd pipe, std::shared_ptr<PipeChannel> channel) noexcept {
  struct Done {
    PipeChannel& channel;
    ~Done() { channel.sender_done(); }
  } done{*channel};
  try {
    std::string pending;
    char block[kPipeReadBlock];
    for (;;) {
      ssize_t n = ::read(pipe.get(), block, sizeof block);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(block, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        if (!channel->send(OutputChunk{MonoClock::now(), pending.substr(start, nl + 1 - start)})) {
          return;
        }
      }
      pending.erase(0, start);
    }
    if (!pending.empty() && !channel->send(OutputChunk{MonoClock::now(), std::move(pending)})) {
      return;
    }
    channel->send(std::nullopt);
  } catch (...) {
    // Out of memory while cutting lines: the stream ends here rather than the process.
  }
}

// Starts a detached thread; a thread the system refuses is an error value, never an abort.
template <class F>
std::expected<void, OsError> start_detached(std::string_view what, F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
    return {};
  } catch (const std::system_error& error) {
    return std::unexpected(
        OsError::from_message(fmt::format("could not start the thread that {}: {}", what,
                                          base::os_error_text(error.code().value()))));
  }
}

void apply_message(OutputStream& stream, std::optional<OutputChunk>& message, std::string* bytes) {
  if (!message) {
    stream.closed = true;
    return;
  }
  stream.capture.append(message->bytes);
  if (bytes) *bytes = message->bytes;
  if (stream.observer) {
    stream.observer(*message);
  } else {
    stream.chunks.push_back(std::move(*message));
  }
}

void release_child(LiveProcess& process) {
  if (!process.child) return;
  unregister_live_child(process.scope == SignalScope::Group ? -process.pid : process.pid);
  process.child.reset();  // a child still running here is killed and reaped by its owner
}

}  // namespace

OutputStream::OutputStream(std::shared_ptr<PipeChannel> channel) : channel_(std::move(channel)) {}

OutputStream::~OutputStream() {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex);
  channel_->receiver_gone = true;
  channel_->queue.clear();
  channel_->queued_bytes = 0;
  channel_->drained.notify_all();
}

void OutputStream::limit_queue(std::size_t bytes) {
  std::lock_guard lock(channel_->mutex);
  channel_->queue_limit = bytes;
}

LiveProcess::LiveProcess(OutputStream out, OutputStream err, SignalScope scope_, pid_t pid_,
                         base::ChildProcess child_)
    : stdout_stream(std::move(out)),
      stderr_stream(std::move(err)),
      scope(scope_),
      pid(pid_),
      child(std::move(child_)) {}

// A moved optional stays engaged: the source must be emptied, or its destructor would stop the
// child that now belongs to this object.
LiveProcess::LiveProcess(LiveProcess&& other) noexcept
    : stdout_stream(std::move(other.stdout_stream)),
      stderr_stream(std::move(other.stderr_stream)),
      scope(other.scope),
      pid(other.pid),
      child(std::exchange(other.child, std::nullopt)) {}

LiveProcess::~LiveProcess() {
  if (!child) return;
  kill_child_group(scope == SignalScope::Group ? KillHow::Group : KillHow::Process, pid, *child);
  release_child(*this);
}

base::ChildSpec build_child_command(const TurnJob& job, StdinMode stdin_mode) {
  base::ChildSpec spec;
  spec.program = job.argv.front();
  spec.args.assign(job.argv.begin() + 1, job.argv.end());
  spec.stdin_mode =
      stdin_mode == StdinMode::Piped ? base::ChildStdio::pipe : base::ChildStdio::null;
  spec.stdout_mode = base::ChildStdio::pipe;
  spec.stderr_mode = base::ChildStdio::pipe;
  if (job.cwd) {
    spec.cwd = *job.cwd;
    std::string pwd = job.cwd->string();
    if (!job.cwd->is_absolute()) {
      std::error_code ec;
      std::filesystem::path here = std::filesystem::current_path(ec);
      if (!ec) pwd = (here / *job.cwd).string();
    }
    spec.env_add.emplace_back("PWD", std::move(pwd));
  }
  spec.env_add.insert(spec.env_add.end(), job.env.begin(), job.env.end());
  spec.env_remove = job.env_remove;
  return spec;
}

std::expected<LiveProcess, OsError> spawn_child(base::ChildSpec command, SpawnHook* hook) {
  // The child's own process group is the first pre-exec step of every spawn (base does it
  // before the steps of the command); the hook's steps run after it.
  if (hook) hook->prepare(command);
  auto spawned = base::ChildProcess::spawn(command);
  if (!spawned) return std::unexpected(os_error_of(spawned.error()));
  base::ChildProcess child = std::move(*spawned);
  const pid_t pid = child.pid();
  const pid_t group = ::getpgid(pid);
  const SignalScope scope = group >= 0 && group != pid ? SignalScope::Process : SignalScope::Group;
  if (hook) hook->group(child);

  if (!child.stdout_pipe().valid()) {
    kill_child_group(KillHow::Immediate, pid, child);
    return std::unexpected(OsError::from_message("child stdout was not piped"));
  }
  if (!child.stderr_pipe().valid()) {
    kill_child_group(KillHow::Immediate, pid, child);
    return std::unexpected(OsError::from_message("child stderr was not piped"));
  }
  auto out_channel = std::make_shared<PipeChannel>();
  auto err_channel = std::make_shared<PipeChannel>();
  LiveProcess process(OutputStream(out_channel), OutputStream(err_channel), scope, pid,
                      std::move(child));
  register_live_child(scope == SignalScope::Group ? -pid : pid);
  const struct {
    const char* what;
    base::UniqueFd& pipe;
    std::shared_ptr<PipeChannel>& channel;
  } readers[] = {{"reads the child's stdout", process.child->stdout_pipe(), out_channel},
                 {"reads the child's stderr", process.child->stderr_pipe(), err_channel}};
  for (const auto& reader : readers) {
    auto started = start_detached(
        reader.what, [pipe = std::move(reader.pipe), channel = reader.channel]() mutable {
          read_pipe_loop(std::move(pipe), std::move(channel));
        });
    if (!started) {
      // The stream must not wait for a reader that never ran; dropping `process` on the way
      // out stops and reaps the child.
      reader.channel->sender_done();
      return std::unexpected(started.error());
    }
  }
  return process;
}

std::expected<void, OsError> spawn_stdin_writer(LiveProcess& process, std::string bytes) {
  if (!process.child || !process.child->stdin_pipe().valid()) return {};
  base::UniqueFd pipe = std::move(process.child->stdin_pipe());
  if (bytes.empty()) return {};  // closing the pipe gives the child end of file at once
  return start_detached("writes the child's stdin",
                        [pipe = std::move(pipe), bytes = std::move(bytes)]() mutable noexcept {
                          (void)base::write_all_without_sigpipe(pipe.get(), bytes);
                          pipe.reset();
                        });
}

Received recv_child_output(OutputStream& stream, MonoClock::time_point deadline) {
  if (stream.closed) return {Received::Kind::Closed, {}};
  if (deadline <= MonoClock::now()) return {Received::Kind::NoneYet, {}};
  PipeChannel& channel = StreamAccess::channel(stream);
  std::unique_lock lock(channel.mutex);
  if (!channel.ready.wait_until(lock, deadline,
                                [&] { return !channel.queue.empty() || channel.sender_gone; })) {
    return {Received::Kind::NoneYet, {}};
  }
  if (channel.queue.empty()) {
    stream.closed = true;
    return {Received::Kind::Closed, {}};
  }
  std::optional<OutputChunk> message = std::move(channel.queue.front());
  channel.queue.pop_front();
  if (message) channel.queued_bytes -= message->bytes.size();
  channel.drained.notify_one();
  lock.unlock();
  Received received;
  received.kind = message ? Received::Kind::Chunk : Received::Kind::Closed;
  apply_message(stream, message, &received.bytes);
  return received;
}

void drain_child_output(LiveProcess& process, MonoClock::time_point deadline) {
  while (!(process.stdout_stream.closed && process.stderr_stream.closed)) {
    if (MonoClock::now() >= deadline) return;
    for (OutputStream* stream : {&process.stdout_stream, &process.stderr_stream}) {
      recv_child_output(*stream, std::min(deadline, MonoClock::now() + kDrainSlice));
    }
  }
}

WaitOutcome wait_child_slices(LiveProcess& process, std::optional<MonoClock::time_point> deadline,
                              const std::atomic<bool>* stop_flag) {
  auto stopped = [&] { return stop_flag && stop_flag->load(); };
  if (stopped()) return {WaitOutcome::Kind::Cancelled, 0};
  base::ChildProcess& child = *process.child;  // waiting on a released child is a bug
  for (;;) {
    if (cancel_requested()) return {WaitOutcome::Kind::Cancelled, 0};
    const auto now = MonoClock::now();
    if (deadline && *deadline <= now) return {WaitOutcome::Kind::DeadlinePassed, 0};
    auto slice_end = now + kWaitSlice;
    if (deadline && *deadline < slice_end) slice_end = *deadline;
    if (slice_end > now) {
      auto ended = child.wait_for(slice_end - now);
      if (!ended) return {WaitOutcome::Kind::WaitFailed, 0};
      if (*ended) return {WaitOutcome::Kind::Exited, child.raw_status().value_or(0)};
    }
    if (stopped()) return {WaitOutcome::Kind::Cancelled, 0};
  }
}

CapturedOutput finish_child(LiveProcess process, bool force) {
  const KillHow how = process.scope == SignalScope::Group ? KillHow::Group : KillHow::Process;
  if (force) {
    if (process.child) kill_child_group(how, process.pid, *process.child);
  } else {
    drain_child_output(process, MonoClock::now() + kLingerAfterExit);
    const bool open = !process.stdout_stream.closed || !process.stderr_stream.closed;
    if (open && process.child) kill_child_group(how, process.pid, *process.child);
  }
  drain_child_output(process, MonoClock::now() + kFinalDrain);
  release_child(process);
  CapturedOutput out;
  out.stdout_text = base::utf8_lossy(process.stdout_stream.capture.text());
  out.stderr_text = base::utf8_lossy(process.stderr_stream.capture.text());
  out.stdout_whole = !process.stdout_stream.capture.truncated();
  out.chunks = std::move(process.stdout_stream.chunks);
  return out;
}

void kill_child_group(KillHow how, pid_t pid, base::ChildProcess& child) {
  const bool known = child.raw_status().has_value();
  switch (how) {
    case KillHow::Group:
      ::kill(-pid, SIGTERM);
      if (!known) (void)child.wait_for(kTermGrace);
      ::kill(-pid, SIGKILL);
      break;
    case KillHow::Process:
      if (!known) {
        ::kill(pid, SIGTERM);
        (void)child.wait_for(kTermGrace);
      }
      if (!child.raw_status()) ::kill(pid, SIGKILL);
      break;
    case KillHow::Immediate:
      if (!known) ::kill(pid, SIGKILL);
      break;
  }
  child.stdin_pipe().reset();
  if (!child.raw_status()) (void)child.wait();
}

}  // namespace bridlewick
