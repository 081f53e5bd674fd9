// The judging layer's error vocabulary: the provider error with its display and debugging forms,
// the failure-kind words, the words for a child's end and its quoted output, and the helpers the
// harness-run bridge uses to read and extend errors.
#include "judge/error/provider_error.hpp"

#include <sys/wait.h>

#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/proc/child_process.hpp"
#include "base/text/bounded_capture.hpp"
#include "base/text/quote.hpp"
#include "base/text/utf8.hpp"
#include "driver/domain/errors/refusal_phrases.hpp"

namespace vantorel {
namespace {

// Turns provider failures into text and failure words back into kinds. One table ties each kind to
// its outward word and its debugging name, and serves the lookups in both directions. The
// remaining helpers word a child's raw wait status and standard error, either as a new error or as
// an addition to one the caller already has.
struct KindRow {
  ProviderFailureKind kind;
  std::string_view word;
  std::string_view member;  // the name the debugging form shows
};

// Rows must stand in enumerator order, since row_of indexes by the enum's value. A new kind needs
// its row at the matching position and a larger array size.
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

}  // namespace

std::string_view failure_kind_word(ProviderFailureKind kind) {
  return row_of(kind).word;
}

ProviderFailureKind parse_failure_kind(std::string_view word) {
  // This alias has no row of its own, so it does not round-trip: it parses to Overloaded, which is
  // written back as "overloaded".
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
    // Doubled braces print as single ones. The unreadable mark is not shown, so two errors that
    // differ in it alone read the same here.
    return fmt::format("Provider {{ context: {}, message: {}, kind: {} }}",
                       base::quote_debug_text(p->context), base::quote_debug_text(p->message),
                       kind);
  }
  return fmt::format("Invalid({})",
                     base::quote_debug_text(std::get<ProviderError::Invalid>(error.value).text));
}

std::string render_provider_error(const ProviderError& error) {
  // Context "judge" with message "no report" gives just "no report", where the display form gives
  // "provider error (judge): no report".
  if (const auto* p = std::get_if<ProviderError::Provider>(&error.value)) return p->message;
  return fmt_provider_error(error);
}

// The whole display is searched, so a phrase in the context or in an Invalid text counts as much
// as one in the message.
bool error_mentions_turn_control(const ProviderError& error) {
  return bridlewick::mentions_turn_control(fmt_provider_error(error));
}

bool error_mentions_no_session(const ProviderError& error) {
  return bridlewick::mentions_no_session(fmt_provider_error(error));
}

std::string describe_wait_status(int raw_status, ExitWording wording) {
  const base::ExitStatus status = base::decode_wait_status(raw_status);
  if (status.code) {
    return wording == ExitWording::brief ? fmt::format("exit {}", *status.code)
                                         : fmt::format("exit status: {}", *status.code);
  }
  if (status.signal) {
    // The core-dump flag is read from the raw status and has meaning only for a death by signal,
    // so it is tested inside this branch.
    return fmt::format("signal: {}{}", base::signal_text(*status.signal),
                       WCOREDUMP(raw_status) ? " (core dumped)" : "");
  }
  // Reached when decoding gave neither a code nor a signal. The raw value is shown in decimal and
  // hexadecimal, so 4991 would end in "4991 0x137f".
  return fmt::format("unrecognised wait status: {} {:#x}", raw_status, raw_status);
}

std::string quote_output(std::string_view bytes) {
  // Trimming comes first so that outer white space does not use up the quoted bytes. Decoding
  // comes last, so a character split by the cut still comes out as valid UTF-8.
  return base::utf8_lossy(base::head_and_tail(base::trim_white_space(bytes), "vantorel",
                                              kQuotedOutputBytes, kQuotedOutputBytes));
}

ProviderError describe_exit(std::string_view context, int raw_status,
                            std::string_view stderr_text) {
  const std::string text = base::utf8_lossy(stderr_text);
  // An exit with code 3 and standard error "boom" gives "bridlewick exited with exit status: 3:
  // boom".
  return ProviderError::provider(
      std::string(context),
      fmt::format("bridlewick exited with {}: {}", describe_wait_status(raw_status),
                  base::trim_white_space(text)),
      ProviderFailureKind::Protocol);
}

ProviderError append_bridlewick_stderr(ProviderError error, std::string_view stderr_text) {
  auto* p = std::get_if<ProviderError::Provider>(&error.value);
  if (p == nullptr) return error;
  // The decoded string must outlive the trimmed view into it, so it is kept in a local rather than
  // passed as a temporary.
  const std::string text = base::utf8_lossy(stderr_text);
  const std::string_view trimmed = base::trim_white_space(text);
  if (trimmed.empty()) return error;
  // Only the message changes: context, kind and the unreadable mark stay, so the error is
  // classified as before.
  p->message = fmt::format("{}; bridlewick stderr: {}", p->message, trimmed);
  return error;
}

}  // namespace vantorel
