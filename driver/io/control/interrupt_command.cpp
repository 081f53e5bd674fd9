// The `bridlewick interrupt` client: argument reading, the socket exchange and the frame it
// prints. Every outcome but a refused command line is one reply frame on standard output.
#include "driver/io/control/interrupt_command.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "base/error/try.hpp"
#include "base/fs/fd_io.hpp"
#include "base/fs/os_error.hpp"
#include "base/proc/child_process.hpp"
#include "base/text/utf8.hpp"
#include "base/time/span_text.hpp"
#include "driver/domain/control/control_wire.hpp"
#include "driver/domain/control/socket_name.hpp"
#include "driver/domain/errors/driver_error.hpp"
#include "driver/io/history/session_store.hpp"

namespace bridlewick {

namespace {

// Holds only what the exchange needs. The values of --cwd and --format and the --compact flag are
// accepted by read_args but leave nothing here.
struct InterruptArgs {
  std::string session;
  std::optional<std::string> session_dir;
  std::optional<std::string> input;
};

// Reads left to right and stops at the first error. An option given twice keeps its last value,
// because each assignment overwrites the one before.
std::expected<InterruptArgs, std::string> read_args(std::span<const std::string_view> args) {
  InterruptArgs parsed;
  bool have_session = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Moves the loop's own index onto the value, so the loop's ++i then steps past it. The value
    // is taken as it stands, even with leading dashes: `--session --compact` names a session
    // called "--compact".
    auto value = [&]() -> std::expected<std::string, std::string> {
      if (i + 1 >= args.size()) return std::unexpected(fmt::format("`{}` needs a value", arg));
      return std::string(args[++i]);
    };
    if (arg == "--compact") continue;
    // Names are checked before a value is asked for, so an unknown word at the end is reported as
    // unexpected and not as lacking a value.
    if (arg != "--session" && arg != "--session-dir" && arg != "--cwd" && arg != "--format" &&
        arg != "--input") {
      return std::unexpected(fmt::format("unexpected argument `{}`", arg));
    }
    auto text = BASE_TRY(value());
    if (arg == "--session") {
      parsed.session = text;
      have_session = true;
    } else if (arg == "--session-dir") {
      parsed.session_dir = text;
    } else if (arg == "--format") {
      if (text != "json")
        return std::unexpected(
            fmt::format("--format: `{}` is not a format this command prints (json)", text));
    } else if (arg == "--input") {
      // Checked while the command line is read, so a refused text ends with exit 2 before a socket
      // is opened.
      BASE_TRY_VOID(check_interrupt_text(text));
      parsed.input = text;
    }
  }
  // The flag tells a missing --session from an empty one: `--session ""` passes here and is
  // refused as blank just below.
  if (!have_session)
    return std::unexpected(
        std::string("--session is required: the control socket belongs to a named session"));
  if (base::is_blank(parsed.session))
    return std::unexpected(std::string("--session: a session name must not be blank"));
  return parsed;
}

InterruptRefused not_running(std::string error) {
  return InterruptRefused{std::move(error), RefusalReason::NotRunning};
}

// Sends one request and reads one line back. Each failure on the way becomes a NotRunning refusal,
// so the caller always has a frame to print. The path must fit `sun_path` with its terminator: the
// copy below checks no length, and run_interrupt_command comes here only when `fits` is set.
ControlReply exchange(const std::filesystem::path& socket, const RequestWire& request,
                      std::chrono::milliseconds timeout) {
  // Zeroed first, because the copy leaves out the path's terminating NUL.
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  std::memcpy(sun.sun_path, socket.c_str(), socket.native().size());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd)
    return not_running(fmt::format("could not open a socket: {}", base::os_error_text(errno)));
  if (base::retry_on_eintr([&] {
        return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sun), sizeof sun);
      }) != 0) {
    return not_running(fmt::format("nothing is listening on the control socket `{}`: {}",
                                   socket.string(), base::os_error_text(errno)));
  }
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  // The remainder below a second, in microseconds: 1500 ms becomes 1 s and 500000 us, the default
  // 75000 ms becomes 75 s and 0 us.
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (auto written = base::write_all_without_sigpipe(fd.get(), write_control_request(request));
      !written) {
    return not_running(fmt::format("could not send the control request: {}", written.error().text));
  }
  ::shutdown(fd.get(), SHUT_WR);
  std::string answer;
  char buffer[8192];
  // Ends at the first newline, at end of stream or once more than 65536 bytes are held. The size
  // is tested before each read, so the answer can overshoot the limit by up to one buffer.
  while (answer.size() <= 65536 && answer.find('\n') == std::string::npos) {
    const ssize_t n =
        base::retry_on_eintr([&] { return ::recv(fd.get(), buffer, sizeof buffer, 0); });
    // An expired SO_RCVTIMEO shows up as one of these two errors on a blocking socket, so this is
    // the timeout and not a broken connection.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const std::string waited = base::span_text(timeout);
      return not_running(fmt::format(
          "the run did not answer within {} (a run stopped by Ctrl-Z or SIGSTOP does not), so "
          "nothing was delivered: a run that reads the request later leaves it undone",
          waited));
    }
    if (n < 0)
      return not_running(
          fmt::format("could not read the control reply: {}", base::os_error_text(errno)));
    // The peer closed without a newline; whatever came so far still goes to the parser.
    if (n == 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  // Without a newline, find gives npos and substr takes the whole answer; bytes after the first
  // newline are ignored.
  auto reply = parse_control_reply(answer.substr(0, answer.find('\n')));
  if (!reply)
    return not_running(fmt::format(
        "the control socket answered something this bridlewick cannot read: {}", reply.error()));
  return *reply;
}

}  // namespace

// Exit 2 covers the failures before there is a session to ask: a bad argument or no session store,
// told on `err` with nothing added to `out`. From there on, each path sets `reply` and one frame
// is written.
int run_interrupt_command(std::span<const std::string_view> args, std::string& out,
                          std::string& err, const InterruptCommandOptions& options) {
  auto parsed = read_args(args);
  if (!parsed) {
    err += fmt::format("bridlewick interrupt: {}\n", parsed.error());
    return 2;
  }
  std::optional<std::filesystem::path> override_dir;
  if (parsed->session_dir) override_dir = std::filesystem::path(*parsed->session_dir);
  auto store = sessions_dir(override_dir, options.env);
  if (!store) {
    err += "bridlewick interrupt: no session store: set --session-dir, XDG_STATE_HOME or HOME\n";
    return 2;
  }
  const auto socket = control_socket_path(*store, parsed->session);
  ControlReply reply;
  if (!socket) {
    // Nothing can be asked of a turn whose socket cannot be named: nothing was delivered.
    reply = not_running(fmt::format("the control socket of session `{}` cannot be named: {}",
                                    parsed->session, socket.error()));
  } else if (!socket->fits) {
    // Tested before exchange, which copies the path into a fixed-size address.
    reply = not_running(
        fmt_driver_error(driver_errors::ControlSocketPathTooLong{socket->path.string()}));
  } else {
    reply = exchange(socket->path, RequestWire{kControlProtocolVersion, parsed->input},
                     options.reply_timeout);
  }
  out += write_control_reply(reply);
  // The refusals made in this process count like those the run sent: both give 3.
  return std::holds_alternative<InterruptServed>(reply) ? 0 : kExitNotServed;
}

}  // namespace bridlewick
