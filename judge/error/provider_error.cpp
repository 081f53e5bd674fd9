// The judging layer's error vocabulary: the provider error with its display and debugging forms,
// the failure-kind words, and the helpers the harness-run bridge uses to read and extend errors.
#include "judge/error/provider_error.hpp"

#include <sys/wait.h>

#include <array>
#include <csignal>
#include <utility>

#include <fmt/format.h>

#include "base/proc/child_process.hpp"
#include "base/text/quote.hpp"
#include "base/text/utf8.hpp"
#include "driver/domain/errors/refusal_phrases.hpp"

namespace vantorel {
namespace {

struct KindRow {
  ProviderFailureKind kind;
  std::string_view word;
  std::string_view member;  // the name the debugging form shows
};

constexpr std::array<KindRow, 10> kKinds{{
    {ProviderFailureKind::Auth, "auth", "Auth"},
    {ProviderFailureKind::RateLimit, "rate_limit", "RateLimit"},
    {ProviderFailureKind::ModelNotFound, "model_not_found", "ModelNotFound"},
    {ProviderFailureKind::Quota, "quota", "Quota"},
    {ProviderFailureKind::Overloaded, "overloaded", "Overloaded"},
    {ProviderFailureKind::Timeout, "timeout", "Timeout"},
    {ProviderFailureKind::Cancelled, "cancelled", "Cancelled"},
    {ProviderFailureKind::Spawn, "spawn", "Spawn"},
    {ProviderFailureKind::Protocol, "protocol", "Protocol"},
    {ProviderFailureKind::Other, "other", "Other"},
}};

const KindRow& row_of(ProviderFailureKind kind) {
  return kKinds[static_cast<std::size_t>(kind)];
}

// The names the platform gives the signals it knows; others show their number alone.
std::string_view signal_name(int signal) {
  switch (signal) {
    case SIGHUP:
      return "SIGHUP";
    case SIGINT:
      return "SIGINT";
    case SIGQUIT:
      return "SIGQUIT";
    case SIGILL:
      return "SIGILL";
    case SIGTRAP:
      return "SIGTRAP";
    case SIGABRT:
      return "SIGABRT";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGKILL:
      return "SIGKILL";
    case SIGUSR1:
      return "SIGUSR1";
    case SIGSEGV:
      return "SIGSEGV";
    case SIGUSR2:
      return "SIGUSR2";
    case SIGPIPE:
      return "SIGPIPE";
    case SIGALRM:
      return "SIGALRM";
    case SIGTERM:
      return "SIGTERM";
    case SIGSTKFLT:
      return "SIGSTKFLT";
    case SIGCHLD:
      return "SIGCHLD";
    case SIGCONT:
      return "SIGCONT";
    case SIGSTOP:
      return "SIGSTOP";
    case SIGTSTP:
      return "SIGTSTP";
    case SIGTTIN:
      return "SIGTTIN";
    case SIGTTOU:
      return "SIGTTOU";
    case SIGURG:
      return "SIGURG";
    case SIGXCPU:
      return "SIGXCPU";
    case SIGXFSZ:
      return "SIGXFSZ";
    case SIGVTALRM:
      return "SIGVTALRM";
    case SIGPROF:
      return "SIGPROF";
    case SIGWINCH:
      return "SIGWINCH";
    case SIGIO:
      return "SIGIO";
    case SIGPWR:
      return "SIGPWR";
    case SIGSYS:
      return "SIGSYS";
    default:
      return {};
  }
}

std::string signal_text(int signal) {
  const std::string_view name = signal_name(signal);
  return name.empty() ? fmt::format("{}", signal) : fmt::format("{} ({})", signal, name);
}

std::string exit_text(std::optional<int> code, std::optional<int> signal, bool core_dumped) {
  if (code) return fmt::format("exit status: {}", *code);
  if (signal) {
    return fmt::format("signal: {}{}", signal_text(*signal), core_dumped ? " (core dumped)" : "");
  }
  return "unrecognised wait status";
}

ProviderError exit_error(std::string_view context, std::string status,
                         std::string_view stderr_text) {
  const std::string text = base::utf8_lossy(stderr_text);
  return ProviderError::provider(
      std::string(context),
      fmt::format("bridlewick exited with {}: {}", status, base::trim_white_space(text)),
      ProviderFailureKind::Protocol);
}

}  // namespace

std::string_view failure_kind_word(ProviderFailureKind kind) {
  return row_of(kind).word;
}

ProviderFailureKind parse_failure_kind(std::string_view word) {
  if (word == "server_overloaded") return ProviderFailureKind::Overloaded;
  for (const auto& row : kKinds) {
    if (row.word == word) return row.kind;
  }
  return ProviderFailureKind::Other;
}

std::string fmt_provider_error(const ProviderError& error) {
  if (const auto* p = std::get_if<ProviderError::Provider>(&error.value)) {
    return fmt::format("provider error ({}): {}", p->context, p->message);
  }
  return fmt::format("invalid input: {}", std::get<ProviderError::Invalid>(error.value).text);
}

std::string debug_provider_error(const ProviderError& error) {
  if (const auto* p = std::get_if<ProviderError::Provider>(&error.value)) {
    const std::string kind =
        p->kind ? fmt::format("Some({})", row_of(*p->kind).member) : std::string("None");
    return fmt::format("Provider {{ context: {}, message: {}, kind: {} }}",
                       base::quote_debug_text(p->context), base::quote_debug_text(p->message),
                       kind);
  }
  return fmt::format("Invalid({})",
                     base::quote_debug_text(std::get<ProviderError::Invalid>(error.value).text));
}

std::string render_provider_error(const ProviderError& error) {
  if (const auto* p = std::get_if<ProviderError::Provider>(&error.value)) return p->message;
  return fmt_provider_error(error);
}

bool error_mentions_turn_control(const ProviderError& error) {
  return bridlewick::mentions_turn_control(fmt_provider_error(error));
}

bool error_mentions_no_session(const ProviderError& error) {
  return bridlewick::mentions_no_session(fmt_provider_error(error));
}

std::string describe_wait_status(int raw_status) {
  if (WIFEXITED(raw_status)) return exit_text(WEXITSTATUS(raw_status), std::nullopt, false);
  if (WIFSIGNALED(raw_status)) {
    return exit_text(std::nullopt, WTERMSIG(raw_status), WCOREDUMP(raw_status) != 0);
  }
  if (WIFSTOPPED(raw_status)) {
    return fmt::format("stopped (not terminated) by signal: {}", signal_text(WSTOPSIG(raw_status)));
  }
  if (WIFCONTINUED(raw_status)) return "continued (WIFCONTINUED)";
  return fmt::format("unrecognised wait status: {} {:#x}", raw_status, raw_status);
}

std::string describe_exit_status(const base::ExitStatus& status) {
  return exit_text(status.code, status.signal, false);
}

ProviderError describe_exit(std::string_view context, int raw_status,
                            std::string_view stderr_text) {
  return exit_error(context, describe_wait_status(raw_status), stderr_text);
}

ProviderError describe_exit(std::string_view context, const base::ExitStatus& status,
                            std::string_view stderr_text) {
  return exit_error(context, describe_exit_status(status), stderr_text);
}

ProviderError append_bridlewick_stderr(ProviderError error, std::string_view stderr_text) {
  auto* p = std::get_if<ProviderError::Provider>(&error.value);
  if (p == nullptr) return error;
  const std::string text = base::utf8_lossy(stderr_text);
  const std::string_view trimmed = base::trim_white_space(text);
  if (trimmed.empty()) return error;
  p->message = fmt::format("{}; bridlewick stderr: {}", p->message, trimmed);
  return error;
}

}  // namespace vantorel
