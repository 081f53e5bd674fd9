#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vantorel {

// How a failed provider call is classified. The order is the number of each kind and the order
// of the word table; the snake_case words are the only form that leaves the judging layer.
enum class ProviderFailureKind {
  Auth,
  RateLimit,
  ModelNotFound,
  Quota,
  Overloaded,
  Timeout,
  Cancelled,
  Spawn,
  Protocol,
  Other,
};

// The word of a kind: "auth", "rate_limit", ..., "other".
std::string_view failure_kind_word(ProviderFailureKind kind);

// The kind a word names, compared exactly and case-sensitively; the driver's "server_overloaded"
// joins `Overloaded`, and every word it does not know (the empty one included) is `Other`.
ProviderFailureKind parse_failure_kind(std::string_view word);

// Why one provider call, or the building of a provider, failed. A plain value: moved through
// results, never shared.
struct ProviderError {
  // A call that failed: the role or step (`context`, e.g. "judge", "probe", "judge-defaults"),
  // the whole explanation, and its classification when it has one.
  struct Provider {
    std::string context;
    std::string message;
    std::optional<ProviderFailureKind> kind;
    // The call answered, but its answer could not be read (nothing, not the reply's shape, a
    // value of the wrong kind, a verdict line that never parsed, more than can be read): an
    // answer its caller can set aside, unlike a call that failed outright (it exited non-zero,
    // it was refused), whatever the kind says.
    bool unreadable = false;

    bool operator==(const Provider&) const = default;
  };
  // A provider that cannot be built from its configuration, or a request it cannot serve.
  struct Invalid {
    std::string text;

    bool operator==(const Invalid&) const = default;
  };

  std::variant<Provider, Invalid> value;

  static ProviderError provider(std::string context, std::string message,
                                std::optional<ProviderFailureKind> kind) {
    return ProviderError{Provider{std::move(context), std::move(message), kind}};
  }
  static ProviderError invalid(std::string text) { return ProviderError{Invalid{std::move(text)}}; }
  // A call whose answer could not be read: kind `Protocol`, marked unreadable.
  static ProviderError unreadable_answer(std::string context, std::string message) {
    return ProviderError{
        Provider{std::move(context), std::move(message), ProviderFailureKind::Protocol, true}};
  }

  bool operator==(const ProviderError&) const = default;
};

// A failed call of `role` (a role or step, as `Provider::context` names it).
inline ProviderError role_failure(std::string_view role, std::string message,
                                  std::optional<ProviderFailureKind> kind = std::nullopt) {
  return ProviderError::provider(std::string(role), std::move(message), kind);
}

// Whether the error is a call's answer that could not be read (Provider::unreadable).
inline bool is_unreadable_answer(const ProviderError& error) {
  const auto* failure = std::get_if<ProviderError::Provider>(&error.value);
  return failure != nullptr && failure->unreadable;
}

// The display form: "provider error ({context}): {message}" or "invalid input: {text}".
std::string fmt_provider_error(const ProviderError& error);

// The debugging form: `Provider { context: "judge", message: "no report", kind: Some(Protocol) }`
// or `Invalid("...")`.
std::string debug_provider_error(const ProviderError& error);

// The reason text recorded when turn control is given up: a `Provider` error's message alone, an
// `Invalid` error's whole display.
std::string render_provider_error(const ProviderError& error);

// Whether the display text carries one of the driver's turn-control refusal phrases
// ("--control", "control socket" or "controlled turn"). The driver's refusals reach the bridge as
// text on its child's standard error, so the driver's own phrases are what is matched.
bool error_mentions_turn_control(const ProviderError& error);

// Whether the display text carries the driver's "does not support --session" phrase.
bool error_mentions_no_session(const ProviderError& error);

// How a child ended, in the words a failure text gives it.
enum class ExitWording {
  platform,  // "exit status: 3"
  brief,     // "exit 3"
};

// A wait status as waitpid reports it, in the platform's usual words: an exit as the wording
// says, a death by signal as "signal: 9 (SIGKILL)" or "signal: 11 (SIGSEGV) (core dumped)" (the
// number alone for a signal without a name).
std::string describe_wait_status(int raw_status, ExitWording wording = ExitWording::platform);

// The head and the tail a failure text quotes of a longer output.
inline constexpr std::size_t kQuotedOutputBytes = 4096;

// What a failure text quotes of a child's output or of a reply: the bytes trimmed of white space
// and decoded as UTF-8 with invalid sequences replaced, whole up to 8 KiB, else their first and
// last 4 KiB with the count left out between them, so that no text that reaches an event, a
// report or a note's answer carries a flood.
std::string quote_output(std::string_view bytes);

// A `bridlewick` child that ended unsuccessfully: `Protocol`, "bridlewick exited with {status}:
// {stderr}" with the captured standard error (its head and tail, as a provider child's run keeps
// it) decoded as UTF-8 with invalid sequences replaced and trimmed of white space.
ProviderError describe_exit(std::string_view context, int raw_status, std::string_view stderr_text);

// Appends "; bridlewick stderr: {trimmed}" to a `Provider` error's message; an `Invalid` error,
// or a standard error that is blank, leaves the error as it was.
ProviderError append_bridlewick_stderr(ProviderError error, std::string_view stderr_text);

}  // namespace vantorel
