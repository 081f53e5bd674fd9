// The driver's error catalog: every refusal and failure the driver reports, each rendered as
// the one text a user reads.
#include "driver/domain/errors/driver_error.hpp"

#include <fmt/format.h>

#include <type_traits>
#include <utility>

#include "base/fs/os_error.hpp"
#include "base/text/text_position.hpp"
#include "base/text/utf8.hpp"
#include "driver/domain/errors/refusal_phrases.hpp"

namespace bridlewick {

// Turns an error value into the sentence a user reads, and builds a few of those values. The
// errors are alternatives of one variant: fmt_driver_error visits it, and overload resolution
// picks the render for the type it holds. A render only formats the fields it is given, so ids,
// lists and reasons must be filled in beforehand. Callers know some refusals by their wording;
// those texts go through control_refusal, no_session_refusal or session_refusal, which check it at
// compile time. hook_command_path stands apart: it tests a path and gives back either the
// converted path or an error.
std::string render_json_write_error(const JsonWriteError& error) {
  // Both halves of a position are needed: an error with a line but no column gives the bare
  // message.
  if (error.line && error.column) {
    return base::message_at(error.message, base::SourcePos{*error.line, *error.column});
  }
  return error.message;
}

namespace {

// The format text of a refusal that callers recognise by a phrase (refusal_phrases.hpp): a text
// without the phrase `Mentions` looks for is no constant expression, so it does not compile.
template <bool (*Mentions)(std::string_view), class... Args>
struct PhraseFormat {
  // Implicit, so that a plain string literal at the call becomes a PhraseFormat, and consteval, so
  // that two checks run while compiling: the phrase test below and fmt's match of the placeholders
  // to Args.
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval PhraseFormat(const S& text) : format(text) {
    // A throw reached in a consteval constructor stops the build and never runs. The test sees the
    // text with its placeholders still unfilled, so a required phrase must stand in the literal
    // itself and cannot come from an argument.
    if (!Mentions(text)) throw "this refusal lost the phrase by which callers fall back";
  }
  fmt::format_string<Args...> format;
};

// type_identity_t keeps the compiler from deducing Args from the first parameter, which a string
// literal could not match. Args come from the trailing arguments alone, and the literal is
// converted afterwards. This is the way for a refusal that callers must recognise through
// mentions_turn_control.
template <class... Args>
std::string control_refusal(PhraseFormat<mentions_turn_control, std::type_identity_t<Args>...> f,
                            Args&&... args) {
  return fmt::format(f.format, std::forward<Args>(args)...);
}

// Built like control_refusal, but the text must satisfy mentions_no_session. Both texts of
// SessionUnsupported go through here.
template <class... Args>
std::string no_session_refusal(PhraseFormat<mentions_no_session, std::type_identity_t<Args>...> f,
                               Args&&... args) {
  return fmt::format(f.format, std::forward<Args>(args)...);
}

// A refusal that a caller must not take for one it falls back from: a session in use or one that
// cannot be kept would otherwise be dropped for a turn without it.
constexpr bool mentions_no_fallback_phrase(std::string_view text) {
  // Has to stay constexpr, because the consteval constructor of PhraseFormat calls it. One match
  // of either phrase is enough to fail.
  return !mentions_turn_control(text) && !mentions_no_session(text);
}

// The same check turned round: here a text compiles only if the phrases are absent. Rewording a
// session refusal so that it happens to match one of them breaks the build, and the cure is other
// words, not another helper.
template <class... Args>
std::string session_refusal(
    PhraseFormat<mentions_no_fallback_phrase, std::type_identity_t<Args>...> f, Args&&... args) {
  return fmt::format(f.format, std::forward<Args>(args)...);
}

// Shared by the StreamConfig and StreamEnv cases. It offers --no-stream, the flag that overrules a
// setting made outside the command line; the StreamFlag case has its own text without that offer.
constexpr const char* kStreamProtocolReason =
    "a streaming run's stdout is its NDJSON event/result protocol (pass --no-stream, drop "
    "--format text, or pass --format json)";

// config_path matters for the StreamConfig kind alone. A new kind needs a case both here and in
// text_conflict_reason: without one, control falls to the empty return and the finished sentence
// has a gap.
std::string text_conflict_setting(const TextConflict& conflict) {
  switch (conflict.kind) {
    case TextConflict::Kind::Compact:
      return "--compact";
    case TextConflict::Kind::StreamFlag:
      return "--stream";
    case TextConflict::Kind::StreamConfig:
      return fmt::format("`stream = true` in {} (the --stream setting)", conflict.config_path);
    case TextConflict::Kind::StreamEnv:
      return "BRIDLEWICK_STREAM (the --stream setting)";
  }
  return {};
}

std::string text_conflict_reason(const TextConflict& conflict) {
  switch (conflict.kind) {
    case TextConflict::Kind::Compact:
      return "--compact is a JSON rendering choice (drop it, or pass --format json)";
    case TextConflict::Kind::StreamFlag:
      return "a streaming run's stdout is its NDJSON event/result protocol (drop --format text, "
             "or pass --format json)";
    case TextConflict::Kind::StreamConfig:
    case TextConflict::Kind::StreamEnv:
      return kStreamProtocolReason;
  }
  return {};
}

// The address limit counts the terminating NUL.
std::string socket_path_too_long(const std::string& path) {
  // size() leaves the NUL out, hence the added one: a path of 108 bytes is reported as 109 and is
  // one past the limit. The 108 is the same figure as kSunPathLimit in socket_name.hpp, so the two
  // have to change together.
  return control_refusal(
      "the control socket address `{}` is {} bytes, past this platform's {}-byte unix-socket "
      "address limit (`sun_path`, terminating NUL included)",
      path, path.size() + 1, 108);
}

// Renders that call fmt::format directly, like this one, have their placeholders checked but not
// their wording; use one of the helpers above where callers go by a phrase. Lists such as
// valid_ids are inserted as they come, so they must be joined beforehand.
std::string render(const driver_errors::NoHarnessSelected& e) {
  return fmt::format(
      "no harness selected: pass --all or --harness <id>, or set `all`/`harnesses` in "
      "bridlewick.toml (harness ids: {})",
      e.valid_ids);
}

std::string render(const driver_errors::UnknownHarness& e) {
  return fmt::format("unknown harness id `{}`. valid ids: {}", e.id, e.valid_ids);
}

// The identity is quoted as the unknown name, while harness and variant spell the table to add:
// harness `a` and variant `b` give `[harness.a.variant.b]`.
std::string render(const driver_errors::UnknownVariant& e) {
  return fmt::format("unknown harness variant `{}`; declare it under `[harness.{}.variant.{}]`",
                     e.identity, e.harness, e.variant);
}

std::string render(const driver_errors::VariantEnvFileRead& e) {
  return fmt::format("could not read variant environment file `{}`: {}", e.path, e.error.text);
}

// The mode asked for leaves group and others without access: 0600 and 0400 meet it, 0640 does not.
std::string render(const driver_errors::VariantEnvFileMode& e) {
  return fmt::format(
      "variant environment file `{}` must be a regular file readable only by its owner (mode 0600 "
      "or stricter)",
      e.path);
}

// Gives the number of the bad line and not its content. Adding the content would put environment
// values into a message shown to the user.
std::string render(const driver_errors::VariantEnvFileLine& e) {
  return fmt::format("invalid line {} in variant environment file `{}`; expected KEY=VALUE", e.line,
                     e.path);
}

std::string render(const driver_errors::VariantEnvIndirectionUnset& e) {
  return fmt::format("variant environment indirection `{}` is not set in the parent process",
                     e.variable);
}

std::string render(const driver_errors::SyncSettingsConflict& e) {
  return fmt::format(
      "harness selections `{}` and `{}` resolve to conflicting sync settings for the shared `{}` "
      "config file",
      e.first, e.second, e.file);
}

std::string render(const driver_errors::MockHarnessNotSelected& e) {
  return fmt::format("--mock-harness `{}` must name a selected harness", e.harness);
}

std::string render(const driver_errors::MockHarnessExecutable& e) {
  return fmt::format("could not locate the running bridlewick executable for --mock-harness: {}",
                     e.error.text);
}

std::string render(const driver_errors::TimeoutTooLarge& e) {
  return fmt::format("timeout {}s is too large to represent as a deadline on this platform",
                     e.seconds);
}

// The first field is used twice, so all placeholders are numbered; fmt does not accept `{}` and
// `{0}` in one text. With what = `model` and value = `-x` the sentence opens "the model `-x`" and
// ends "not as a model".
std::string render(const driver_errors::OptionLikeValue& e) {
  return fmt::format(
      "the {0} `{1}` for harness `{2}` begins with \"-\": the harness would read it as an option "
      "of its own, not as a {0}",
      e.what, e.value, e.harness);
}

// With no fields to insert, the literal is returned as it stands. A brace in such a text is an
// ordinary character, whereas in a format text it would have to be doubled.
std::string render(const driver_errors::NoPrompt&) {
  return "no prompt provided: pass --prompt <text> or --prompt-file <path>";
}

// The cause follows the path without a colon, so it must be a predicate: "does not exist" gives
// "--cwd `p` does not exist, so no harness can run in it".
std::string render(const driver_errors::WorkingDirUnusable& e) {
  return fmt::format("--cwd `{}` {}, so no harness can run in it; nothing was run", e.path,
                     e.cause);
}

std::string render(const driver_errors::StdinPromptRepeated& e) {
  return fmt::format("--prompt-file - (stdin) can be given only once, but it was passed {} times",
                     e.times);
}

// The number covers --prompt-file and --system-file together, while StdinPromptRepeated counts
// --prompt-file alone.
std::string render(const driver_errors::StdinOverused& e) {
  return fmt::format(
      "stdin ('-') can be read only once, but {} inputs request it (across --prompt-file and "
      "--system-file)",
      e.inputs);
}

// Count and list describe the same selection and are not compared here, so the caller must take
// both from one source. The same holds for ResumeNeedsSingleHarness and SessionNeedsSingleHarness.
std::string render(const driver_errors::BatchNeedsSingleHarness& e) {
  return fmt::format(
      "a batch run (more than one prompt) needs exactly one harness (a shared cache prefix is per "
      "harness/model), but {} were selected: {}. Select one with --harness <id>",
      e.count, e.harnesses);
}

std::string render(const driver_errors::BatchWithResume&) {
  return "a batch run (more than one prompt) cannot be combined with --resume/--fork (those "
         "continue a single session with a single prompt)";
}

// The flag is named only when explicitly_set holds. Otherwise the sentence blames the default run
// mode, since a user who gave no --run-mode would look in vain for the flag.
std::string render(const driver_errors::FallbackConflict& e) {
  return fmt::format("{} is incompatible with {} over more than one harness: {}",
                     e.explicitly_set ? "`--run-mode fallback`" : "the default run mode `fallback`",
                     e.feature, e.reason);
}

std::string render(const driver_errors::MultiModelConflict& e) {
  return fmt::format(
      "a multi-model run (more than one --model / config `models`) is incompatible with {} ({})",
      e.feature, e.reason);
}

std::string render(const driver_errors::ResumeNeedsSingleHarness& e) {
  return fmt::format(
      "--resume needs exactly one harness (a session belongs to one harness), but {} were "
      "selected: {}",
      e.count, e.harnesses);
}

std::string render(const driver_errors::ResumeUnsupported& e) {
  return fmt::format("harness `{}` does not support --resume. supported: {}", e.harness,
                     e.supported);
}

std::string render(const driver_errors::ForkUnsupported& e) {
  return fmt::format(
      "harness `{}` does not support --fork (it resumes linearly, appending in place). supported: "
      "{}",
      e.harness, e.supported);
}

std::string render(const driver_errors::SessionNeedsSingleHarness& e) {
  return fmt::format(
      "--session needs exactly one harness in the parallel run mode (a named session belongs to "
      "one harness), but {} were selected: {}. Use --run-mode fallback to bind a named session to "
      "a priority chain (it anchors to the first session-capable harness).",
      e.count, e.harnesses);
}

std::string render(const driver_errors::SessionWithBatch&) {
  return "--session cannot be combined with a batch run (more than one prompt): a named session is "
         "one continued conversation, not a fan-out";
}

// A non-empty why takes the place of the built-in reason, that no session id is exposed. Each of
// the two texts must carry the no-session phrase by itself, as each is checked separately.
std::string render(const driver_errors::SessionUnsupported& e) {
  if (!e.why.empty()) {
    return no_session_refusal(
        "harness `{}` does not support --session: {}, so a named handle cannot be mapped to it. "
        "supported: {}",
        e.harness, e.why, e.supported);
  }
  return no_session_refusal(
      "harness `{}` does not support --session: it exposes no session id headlessly, so a named "
      "handle cannot be mapped to it. supported: {}",
      e.harness, e.supported);
}

// Goes through control_refusal although it speaks of a session, because the session can still go
// on without --control. The arguments fill the placeholders by position; as strings they are
// interchangeable to the compiler, so a reordered sentence needs its arguments reordered by hand.
std::string render(const driver_errors::SessionUnderControl& e) {
  return control_refusal(
      "session `{}` cannot be continued on harness `{}` under --control: its control mechanism "
      "`{}` drives the turn over its own protocol and implements no resume request, so the turn "
      "would open a NEW conversation rather than continue this one. Drop --control to continue "
      "this handle on the harness's ordinary headless run, or keep --control and pass a fresh "
      "--session name to open a new conversation deliberately (the flag itself cannot be dropped: "
      "--control is addressed by the handle). Mechanisms that continue a session under --control: "
      "{}",
      e.session, e.harness, e.mechanism, e.continuing);
}

// The counterpart of SessionOpenedOnServer. Here the headless run holds the conversation, so
// dropping --control continues it, and the text may carry the phrase that callers fall back on.
std::string render(const driver_errors::SessionOpenedHeadless& e) {
  return control_refusal(
      "session `{0}` cannot be continued on harness `{1}` under --control: it was opened by the "
      "tool's headless run, and a --control turn of `{1}` runs on the tool's own server, which "
      "keeps its conversations apart from the headless run's, so the turn would open a NEW "
      "conversation rather than continue this one. Drop --control to continue it where it was "
      "opened, or keep --control and pass a fresh --session name to open a new conversation "
      "deliberately",
      e.session, e.harness);
}

// A fallback to the headless run would miss this conversation, which lives on the server, so the
// text must match neither phrase. The why completes "so it goes on only there," and has to read as
// a clause.
std::string render(const driver_errors::SessionOpenedOnServer& e) {
  return session_refusal(
      "session `{0}` was opened on `{1}`'s own server, which keeps its conversations apart from "
      "the tool's headless run, so it goes on only there, {2}; nothing was run. Pass another "
      "--session name to open a new conversation",
      e.session, e.harness, e.why);
}

std::string render(const driver_errors::SessionFormatConflict& e) {
  return fmt::format(
      "harness `{}` cannot capture --session under explicitly selected output format `{}`: its "
      "session id is emitted only in {}. Remove --output-format/config `output_format` to let "
      "bridlewick select a session-bearing format",
      e.harness, e.format, e.formats);
}

std::string render(const driver_errors::SessionHarnessMismatch& e) {
  return fmt::format(
      "session `{}` was created on harness `{}`, so it cannot be continued on `{}` (a named "
      "session is bound to one harness; use a different --session name)",
      e.session, e.created_on, e.requested);
}

std::string render(const driver_errors::SessionStoreUnresolved&) {
  return "cannot resolve a session store directory (no --session-dir and no platform state dir): "
         "set --session-dir <DIR>";
}

// The working directory is part of what the session belongs to, so the message gives both the name
// and the folder that failed. As a session_refusal it keeps callers from going on without the
// session.
std::string render(const driver_errors::SessionProjectUnresolved& e) {
  return session_refusal(
      "session `{}` belongs to the project it runs in, and its working directory `{}` cannot be "
      "resolved: {}",
      e.session, e.cwd, e.error.text);
}

std::string render(const driver_errors::SessionBusy& e) {
  // The clause brings its own semicolon, so the sentence reads well either way: 0 adds nothing,
  // and 30 puts "; waited 30 s for it" straight after the lock file's closing parenthesis.
  const std::string waited =
      e.waited_seconds == 0 ? std::string() : fmt::format("; waited {} s for it", e.waited_seconds);
  return session_refusal(
      "session `{}` is in use: {} holds it (lock `{}`){}. A named session takes one turn at a "
      "time: let that turn end, give --session-wait SECONDS to wait for it, or use a different "
      "--session name",
      e.session, e.holder, e.lock_file, waited);
}

// The text promises that no turn was taken, so this error fits only a stop that comes before the
// harness is started.
std::string render(const driver_errors::SessionWaitStopped& e) {
  return session_refusal(
      "session `{}`: the run was stopped while its turn waited for the session; no turn was "
      "taken",
      e.session);
}

// The action is a bare verb after "cannot": `create` with path `d` gives "cannot create `d`".
std::string render(const driver_errors::SessionStoreUnwritable& e) {
  return session_refusal(
      "session `{}` cannot be kept: cannot {} `{}`: {} (give --session-dir a folder you can "
      "write)",
      e.session, e.action, e.path, e.error.text);
}

// Told after the turn has run, unlike SessionStoreUnwritable. A caller that took it for a reason
// to fall back would run the same prompt a second time, which is why it goes through
// session_refusal.
std::string render(const driver_errors::SessionNotKept& e) {
  return session_refusal(
      "the turn ran, but session `{}` could not be kept: cannot write `{}`: {}; its next turn "
      "would not continue this conversation",
      e.session, e.path, e.error.text);
}

// The why follows the record's path directly and must be a predicate, for example "is empty". The
// path is printed because removing that file is the way to start over that the text offers.
std::string render(const driver_errors::SessionRecordUnusable& e) {
  return session_refusal(
      "session `{}` cannot be continued: its record `{}` {}, so the conversation it keeps cannot "
      "be told; nothing was run. To start the session over, remove that file (its conversation "
      "is then left behind) or choose another --session name",
      e.session, e.path, e.why);
}

// Here the why stands after "and", so it must be a whole clause with its own subject, unlike the
// predicate that SessionRecordUnusable takes.
std::string render(const driver_errors::SessionDigestFailed& e) {
  return session_refusal(
      "session `{}` cannot be taken: its files are named by SHA-256 digests, and {}; nothing "
      "was run",
      e.session, e.why);
}

// The why is optional. An empty one selects the shorter text, so that no colon is left with
// nothing behind it.
std::string render(const driver_errors::ModeUnsupported& e) {
  if (!e.why.empty()) {
    return fmt::format("harness `{}` does not support `--mode {}`: {}. supported modes: {}",
                       e.harness, e.mode, e.why, e.supported);
  }
  return fmt::format("harness `{}` does not support `--mode {}`. supported modes: {}", e.harness,
                     e.mode, e.supported);
}

std::string render(const driver_errors::ReasoningUnsupported& e) {
  return fmt::format(
      "harness `{}` cannot take a reasoning/effort setting headlessly: it exposes no reasoning "
      "flag (effort is provider/model config there). harnesses that can: {}",
      e.harness, e.supported);
}

// The id appears twice, in the sentence and in the config table to edit. Square brackets are plain
// text to fmt, so `[harness.{0}]` needs no escaping.
std::string render(const driver_errors::ReasoningNeedsModel& e) {
  return fmt::format(
      "harness `{0}` delivers reasoning effort through the model id (`--model 'MODEL[effort=…]'`), "
      "so `--reasoning` needs a model — set --model or `[harness.{0}] model`",
      e.harness);
}

std::string render(const driver_errors::HarnessConfigRead& e) {
  return fmt::format("could not read harness config `{}`: {}", e.path, e.error.text);
}

std::string render(const driver_errors::SyncUnparseable& e) {
  return fmt::format(
      "cannot sync into `{}`: {} (bridlewick only rewrites files it can parse, so it never "
      "destroys content it does not understand)",
      e.path, e.detail);
}

std::string render(const driver_errors::NoHookMapping& e) {
  return fmt::format(
      "harness `{}` has no hook mapping, so bridlewick cannot install a hook into it", e.harness);
}

std::string render(const driver_errors::NoGlobalHookLocation& e) {
  return fmt::format(
      "harness `{}` has no user-global hook location, so bridlewick cannot install a global hook "
      "into it",
      e.harness);
}

// The names stand before "is not set", so several variables must arrive joined in a way that suits
// a singular verb.
std::string render(const driver_errors::GlobalHookDirUnresolved& e) {
  return fmt::format("cannot resolve the user-global hook directory for `{}`: {} is not set",
                     e.harness, e.variables);
}

std::string render(const driver_errors::GlobalSyncProjectScoped& e) {
  return fmt::format(
      "a user-global install carries hooks only, but permission rules or `settings` are "
      "configured for `{}` — those belong to a project (remove them from the user-global "
      "configuration)",
      e.identity);
}

std::string render(const driver_errors::NoPreToolGate& e) {
  return fmt::format(
      "harness `{0}` has no pre-tool gate, so no gate verdict can be given for its tool calls",
      e.harness);
}

std::string render(const driver_errors::MockRulesRead& e) {
  return fmt::format("could not read mock rules file `{}`: {}", e.path, e.error.text);
}

// For rules that were read but not accepted, with the reason in detail. A file that could not be
// read at all is MockRulesRead, which carries a file error instead; ConfigFileInvalid and
// ConfigFileRead divide the same way.
std::string render(const driver_errors::MockRulesInvalid& e) {
  return fmt::format("invalid mock rules file `{}`: {}", e.path, e.detail);
}

std::string render(const driver_errors::MockActionUnsupported& e) {
  return fmt::format(
      "harness `{0}` cannot express the mock action `{1}`, so a mocked run of `{0}` refuses this "
      "ruleset (the harnesses that can: {2})",
      e.harness, e.action, e.capable_ids);
}

std::string render(const driver_errors::MockHookUnsupported& e) {
  return fmt::format(
      "harness `{}` cannot take a one-shot mock hook (`--mock-rules`/`--spy-file`): {}", e.harness,
      e.reason);
}

// Carries both kinds of refusal from hook_command_path, whatever its name suggests. An empty
// character means whitespace; otherwise character describes the culprit, quotes included, and is
// inserted unchanged. A new refusal that leaves the field empty would therefore tell the user
// about whitespace.
std::string render(const driver_errors::HookCommandWhitespace& e) {
  if (!e.character.empty()) {
    return fmt::format(
        "cannot embed `{}` into a hook command: it contains {}, which a shell treats specially "
        "(hook commands run through a shell; use paths without shell syntax)",
        e.path, e.character);
  }
  return fmt::format(
      "cannot embed `{}` into a hook command: it contains whitespace (hook commands are tokenized "
      "on spaces by some harnesses; use space-free paths)",
      e.path);
}

// The detail is a full message of its own. From temp_settings_error the user reads "could not wire
// the one-shot mock hook: could not write temp settings `p`: " and then the system's text.
std::string render(const driver_errors::MockHookWiring& e) {
  return fmt::format("could not wire the one-shot mock hook: {}", e.detail);
}

// Continues the sentence from mock_gate_missing_text, which therefore must not end in a full stop.
std::string render(const driver_errors::MockGateNotBuilt& e) {
  return mock_gate_missing_text(e.what) + "; nothing was run. Run without it";
}

std::string render(const driver_errors::HarnessConfigWrite& e) {
  return fmt::format("could not write harness config `{}`: {}", e.path, e.error.text);
}

// Says that nothing was written, so it has to be returned before the file is opened for writing.
std::string render(const driver_errors::StarterConfigExists& e) {
  return fmt::format("{} already exists; pass --force to overwrite it (nothing was written)",
                     e.path);
}

std::string render(const driver_errors::StarterConfigWrite& e) {
  return fmt::format("could not write starter config `{}`: {}", e.path, e.error.text);
}

std::string render(const driver_errors::PromptFileRead& e) {
  return fmt::format("could not read prompt file `{}`: {}", e.path, e.error.text);
}

std::string render(const driver_errors::SystemFileRead& e) {
  return fmt::format("could not read system prompt file `{}`: {}", e.path, e.error.text);
}

std::string render(const driver_errors::SchemaFileRead& e) {
  return fmt::format("could not read schema file `{}`: {}", e.path, e.error.text);
}

std::string render(const driver_errors::InvalidSchema& e) {
  return fmt::format("invalid --schema: {}", e.detail);
}

// The figure is stated as the size of the compact JSON, so it must be measured on that form. An
// indented schema file has a larger size, which would not be the number the limit is held against.
std::string render(const driver_errors::SchemaPastArgumentLimit& e) {
  return fmt::format(
      "the answer schema is {} bytes as compact JSON, and harness `{}` takes its schema only on "
      "its command line (`--json-schema`), where one argument may hold at most {} bytes; nothing "
      "was run. Shorten the schema (its `$defs` and descriptions count), or run a harness that is "
      "given the schema in its prompt",
      e.bytes, e.harness, e.limit);
}

std::string render(const driver_errors::InvalidStream& e) {
  return fmt::format("invalid --stream: {}", e.detail);
}

// Joins the two halves chosen from the same conflict. For Compact the user reads "--format text
// cannot be combined with --compact: --compact is a JSON rendering choice" and then the way out.
std::string render(const driver_errors::TextFormatConflict& e) {
  return fmt::format("--format text cannot be combined with {}: {}",
                     text_conflict_setting(e.conflict), text_conflict_reason(e.conflict));
}

std::string render(const driver_errors::ConfigFileRead& e) {
  return fmt::format("could not read config file `{}`: {}", e.path, e.error.text);
}

std::string render(const driver_errors::ConfigFileInvalid& e) {
  return fmt::format("invalid config file `{}`: {}", e.path, e.detail);
}

std::string render(const driver_errors::EnvOverrideInvalid& e) {
  return fmt::format("invalid environment-variable config override: {}", e.detail);
}

std::string render(const driver_errors::BinOverrideInvalid& e) {
  return fmt::format("invalid --bin override `{}`: expected the form ID=PATH", e.text);
}

std::string render(const driver_errors::EnvPairInvalid& e) {
  return fmt::format("invalid --env `{}`: expected the form KEY=VALUE", e.text);
}

std::string render(const driver_errors::OutputWrite& e) {
  return fmt::format("could not write output to `{}`: {}", e.path, e.error.text);
}

std::string render(const driver_errors::HistoryAccess& e) {
  return fmt::format("could not access history under `{}`: {}", e.path, e.error.text);
}

std::string render(const driver_errors::NoHistoryDir&) {
  return "no history directory: pass --history-dir, set `history_dir` in config, or "
         "BRIDLEWICK_HISTORY_DIR (a default under the platform state dir could not be resolved)";
}

std::string render(const driver_errors::TelemetryFormatConflict& e) {
  return fmt::format(
      "harness `{}` needs output format `{}` for history telemetry, but `{}` was selected; remove "
      "the explicit format or incompatible native schema",
      e.harness, e.needed, e.selected);
}

// The lookup goes through the dated index, so a record can be present in the store and still end
// here. The text names the two ways that happens, to keep the user from reading it as a lost run.
std::string render(const driver_errors::HistoryRecordNotIndexed& e) {
  return fmt::format(
      "history record `{}` was not found in the index segment for its date; a run the dated index "
      "does not hold (recorded by an older bridlewick, or copied in from another store) cannot be "
      "found by its id",
      e.history_id);
}

std::string render(const driver_errors::HistoryLabelInvalid& e) {
  return fmt::format("invalid history label: {}", e.detail);
}

std::string render(const driver_errors::HistoryCursorInvalid& e) {
  return fmt::format("invalid history cursor `{}`: expected a UUID", e.text);
}

// Even without arguments the literal is a format text here, because it passes through
// control_refusal: its phrase is checked, and a brace in it would have to be doubled.
std::string render(const driver_errors::ControlNeedsSession&) {
  return control_refusal(
      "--control requires --session <NAME>: a run with no caller-owned handle has no address an "
      "`bridlewick interrupt` process could resolve");
}

std::string render(const driver_errors::ControlUnsupported& e) {
  return control_refusal(
      "harness `{}` has no out-of-band turn control, so --control cannot be honored "
      "(control-capable: {})",
      e.harness, e.capable);
}

std::string render(const driver_errors::ControlNeedsSingleHarness& e) {
  return control_refusal(
      "--control needs exactly one harness in the parallel run mode (control drives one live "
      "turn), but these were selected: {}. Use --run-mode fallback to bind control to a priority "
      "chain",
      e.harnesses);
}

std::string render(const driver_errors::ControlWithBatch&) {
  return control_refusal(
      "--control drives one live turn, so it cannot be combined with a batch run (more than one "
      "prompt)");
}

std::string render(const driver_errors::ControlNoUnixSocket&) {
  return control_refusal(
      "--control needs a unix domain socket, which this platform does not provide");
}

std::string render(const driver_errors::ControlStreamServer& e) {
  return control_refusal(
      "harness `{}` submits its controlled turn to a server rather than running its CLI, so there "
      "is no line-by-line output to stream; drop --stream (the report still carries the turn's "
      "transcript)",
      e.harness);
}

std::string render(const driver_errors::ControlWithSchema&) {
  return control_refusal(
      "--control cannot be combined with --schema: the structured-output retry loop re-prompts, "
      "which would need a second turn on the control channel's open stdin");
}

// The two modes offered are fixed text and do not come from the error. If the modes that a server
// turn can follow change, this sentence has to change with them.
std::string render(const driver_errors::ControlModeEnv& e) {
  return control_refusal(
      "harness `{}` carries `--mode {}` in its own configuration environment, and a controlled "
      "turn does not hand that environment to the server it is submitted to — so the turn would "
      "run under the server's own policy rather than the one asked for. Use --mode default (deny "
      "and continue) or --mode bypass, or drop --control",
      e.harness, e.mode);
}

// Has the same fields as TelemetryFormatConflict but goes through control_refusal, so that a
// caller can tell that turn control is what was refused.
std::string render(const driver_errors::ControlFormatConflict& e) {
  return control_refusal(
      "harness `{}` needs output format `{}` for --control, but `{}` was selected; drop the "
      "explicit --output-format",
      e.harness, e.needed, e.selected);
}

// Plain fmt::format is enough, as the control phrase is already in the checked text from
// socket_path_too_long. That text goes in as an argument, so braces in the path are not taken for
// placeholders.
std::string render(const driver_errors::ControlSocketPathTooLong& e) {
  return fmt::format(
      "{}, and the session name is already as short as it can be made. Point the session store "
      "somewhere shorter (--session-dir, or `session_dir` in config): the socket lives in its "
      "`control/` directory",
      socket_path_too_long(e.path));
}

std::string render(const driver_errors::ControlSocketOpen& e) {
  return control_refusal("could not open the control socket `{}`: {}", e.path, e.error.text);
}

std::string render(const driver_errors::NoSessionStoreDir&) {
  return "no session store directory: pass --session-dir or set `session_dir` in config (a default "
         "under the platform state dir could not be resolved)";
}

std::string render(const driver_errors::InputRedirection& e) {
  return fmt::format("--input is not a usable redirection: {}", e.detail);
}

std::string render(const driver_errors::SessionDirNotUtf8& e) {
  return fmt::format("--session-dir `{}` is not valid UTF-8, so it cannot address a session store",
                     e.path);
}

// The position comes from render_json_write_error, so it is shown only for an error that has both
// line and column.
std::string render(const driver_errors::JsonOutput& e) {
  return fmt::format("failed to write JSON output: {}", render_json_write_error(e.error));
}

std::string render(const driver_errors::StdoutWrite& e) {
  return fmt::format("could not write to stdout: {}", e.error.text);
}

}  // namespace

std::string fmt_driver_error(const DriverError& error) {
  // The generic lambda is compiled for each alternative of DriverError, so an error type without a
  // render does not build. Inside it the name is looked up from here, so a new overload has to be
  // declared above this function.
  return std::visit([](const auto& e) { return render(e); }, error);
}

// Appends and never clears, so text already in the sink stays in front of the message.
void fmt_driver_error(std::string& sink, const DriverError& error) {
  sink.append(fmt_driver_error(error));
}

// Makes a path fit to stand unquoted in a hook command, or refuses it; nothing is quoted or
// escaped. `C:\tools\gate` becomes `C:/tools/gate`, while `C:\my tools\gate` is refused for its
// space. The path is not looked up on disk, and an empty one comes back empty.
std::expected<std::string, DriverError> hook_command_path(const std::string& path_text) {
  std::string converted = path_text;
  for (char& c : converted) {
    // Comes before the tests, so that a refusal quotes the converted path. A shell reads an
    // unquoted backslash as an escape; after this step none is left, which is why kShellSyntax
    // does not list it.
    if (c == '\\') c = '/';
  }
  // Works on code points because some white space takes several bytes: U+00A0 is C2 A0. Bytes that
  // do not decode are stepped over, not refused. The loop moves only by step.length, which must
  // therefore be at least 1.
  for (std::size_t pos = 0; pos < converted.size();) {
    const base::Utf8Step step = base::decode_utf8_at(converted, pos);
    if (step.valid && base::is_unicode_white_space(step.code_point)) {
      // The empty second field selects the whitespace sentence in render. Since this loop runs
      // first, a tab is reported as whitespace and not as a control character.
      return std::unexpected(DriverError(driver_errors::HookCommandWhitespace{converted, {}}));
    }
    pos += step.length;
  }
  // All of these are ASCII, and the bytes of a multi-byte UTF-8 character are 0x80 or above, so a
  // scan byte by byte cannot hit the middle of a character.
  constexpr std::string_view kShellSyntax = ";&|$`'\"<>()*?[]{}~#!";
  for (const char c : converted) {
    // Where char is signed, a byte such as 0xC3 is negative and would count as below 0x20, so
    // every path with a non-ASCII letter would be refused as holding a control character.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      // Written as a code point because the character itself would not show in a terminal: 0x1b
      // gives "a control character (U+001B)".
      return std::unexpected(DriverError(driver_errors::HookCommandWhitespace{
          converted, fmt::format("a control character (U+{:04X})", byte)}));
    }
    if (kShellSyntax.find(c) != std::string_view::npos) {
      // The character is shown between backquotes, which would be unreadable for a backquote
      // itself, so that one is put in words.
      return std::unexpected(DriverError(driver_errors::HookCommandWhitespace{
          converted, c == '`' ? std::string("a backquote") : fmt::format("`{}`", c)}));
    }
  }
  return converted;
}

// The argument is the subject of "works", so it should be a singular name such as a flag. The
// result is plain text without a closing full stop, which lets MockGateNotBuilt add to it.
std::string mock_gate_missing_text(std::string_view what) {
  return fmt::format(
      "{} works through the mock gate (`bridlewick mock`), which the tool's hooks would call on "
      "each tool call, and that gate is not part of this build",
      what);
}

// Reuses MockHookWiring, so the file error is folded into its detail as text and callers see no
// separate error type for temporary settings.
DriverError temp_settings_error(const std::string& path_text, const base::FsError& error) {
  return driver_errors::MockHookWiring{
      fmt::format("could not write temp settings `{}`: {}", path_text, error.text)};
}

// Takes the error by value so that it can be moved into the result; a caller that still needs its
// own must pass a copy.
DriverError control_socket_open_error(const std::string& path_text, base::FsError error) {
  return driver_errors::ControlSocketOpen{path_text, std::move(error)};
}

// Shows candidates in the order given, with the last one passed separately: paths `a` and `b` with
// last `c` give "a -> b -> c". The arrow follows each earlier path, so an empty list yields just
// the last one with no stray arrow.
std::string describe_candidate_chain(const std::vector<std::filesystem::path>& paths,
                                     const std::filesystem::path& last) {
  std::string out;
  for (const std::filesystem::path& path : paths) {
    out += base::path_text(path);
    out += " -> ";
  }
  out += base::path_text(last);
  return out;
}

}  // namespace bridlewick
