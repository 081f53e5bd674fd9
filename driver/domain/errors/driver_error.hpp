#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/fs/os_error.hpp"

namespace bridlewick {

// The JSON writer's error: its message and, when it has one, its position.
struct JsonWriteError {
  std::string message;
  std::optional<std::size_t> line;
  std::optional<std::size_t> column;
};

std::string render_json_write_error(const JsonWriteError& error);

// The setting that made a text rendering impossible.
struct TextConflict {
  enum class Kind { Compact, StreamFlag, StreamConfig, StreamEnv };
  Kind kind = Kind::Compact;
  std::string config_path;  // StreamConfig: the file that set `stream = true`
};

// Where in a configuration file's text a fault lies, for a reader that names the place in a form
// of its own: the line and column (from 1, the column in characters), the fault's words without
// them, and the lines the driver shows beneath a fault (the source line and a caret under the
// column, each led by a line feed).
struct ConfigFilePlace {
  std::size_t line = 1;
  std::size_t column = 1;
  std::string message;
  std::string excerpt;
};

namespace driver_errors {

struct NoHarnessSelected {
  std::string valid_ids;
};

struct UnknownHarness {
  std::string id;
  std::string valid_ids;
};

struct UnknownVariant {
  std::string identity;
  std::string harness;
  std::string variant;
};

struct VariantEnvFileRead {
  std::string path;
  base::FsError error;
};

struct VariantEnvFileMode {
  std::string path;
};

struct VariantEnvFileLine {
  std::size_t line = 0;
  std::string path;
};

struct VariantEnvIndirectionUnset {
  std::string variable;
};

struct SyncSettingsConflict {
  std::string first;
  std::string second;
  std::string file;
};

struct MockHarnessNotSelected {
  std::string harness;
};

struct MockHarnessExecutable {
  base::FsError error;
};

struct TimeoutTooLarge {
  std::uint64_t seconds = 0;
};

// A model or session token that a harness's parser would read as an option of its own.
struct OptionLikeValue {
  std::string harness;
  std::string what;  // "model" or "session token"
  std::string value;
};

struct NoPrompt {};

// The run's working directory (`--cwd`) is no folder a turn could start in; `cause` says why
// ("does not exist", "is not a folder", an operating-system error).
struct WorkingDirUnusable {
  std::string path;
  std::string cause;
};

struct StdinPromptRepeated {
  std::size_t times = 0;
};

struct StdinOverused {
  std::size_t inputs = 0;
};

struct BatchNeedsSingleHarness {
  std::size_t count = 0;
  std::string harnesses;
};

struct BatchWithResume {};

struct FallbackConflict {
  bool explicitly_set = false;
  std::string feature;
  std::string reason;
};

struct MultiModelConflict {
  std::string feature;
  std::string reason;
};

struct ResumeNeedsSingleHarness {
  std::size_t count = 0;
  std::string harnesses;
};

struct ResumeUnsupported {
  std::string harness;
  std::string supported;
};

struct ForkUnsupported {
  std::string harness;
  std::string supported;
};

struct SessionNeedsSingleHarness {
  std::size_t count = 0;
  std::string harnesses;
};

struct SessionWithBatch {};

struct SessionUnsupported {
  std::string harness;
  std::string supported;
  std::string why;  // empty: the common reason, that it exposes no session id headlessly
};

struct SessionUnderControl {
  std::string session;
  std::string harness;
  std::string mechanism;
  std::string continuing;
};

// A session the tool's headless run opened, asked to go on under --control on a tool whose
// controlled turns run on its own server, which cannot see that conversation.
struct SessionOpenedHeadless {
  std::string session;
  std::string harness;
};

// A session opened on the tool's own server, which only that server can continue, asked for in a
// run that cannot take its turn there; `why` completes "so it goes on only there, ...".
struct SessionOpenedOnServer {
  std::string session;
  std::string harness;
  std::string why;
};

struct SessionFormatConflict {
  std::string harness;
  std::string format;
  std::string formats;
};

struct SessionHarnessMismatch {
  std::string session;
  std::string created_on;
  std::string requested;
};

struct SessionStoreUnresolved {};

struct SessionProjectUnresolved {
  std::string session;
  std::string cwd;
  base::FsError error;
};

struct SessionBusy {
  std::string session;
  std::string holder;  // who holds it, as a phrase ("another turn" when its lock says nothing)
  std::string lock_file;
  std::uint64_t waited_seconds = 0;
};

// The run was stopped while its turn waited for the session.
struct SessionWaitStopped {
  std::string session;
};

struct SessionStoreUnwritable {
  std::string session;
  std::string action;  // "create" or "lock"
  std::string path;
  base::FsError error;
};

struct SessionNotKept {
  std::string session;
  std::string path;
  base::FsError error;
};

// A record at the session's path that this driver cannot take as a session: unreadable,
// truncated or garbled, or written by a newer driver. `why` completes "its record `<path>` ...".
struct SessionRecordUnusable {
  std::string session;
  std::string path;
  std::string why;
};

// The session's files are named by SHA-256 digests, and one failed (`why`, libcrypto's own
// words), so the session cannot be found or kept.
struct SessionDigestFailed {
  std::string session;
  std::string why;
};

struct ModeUnsupported {
  std::string harness;
  std::string mode;
  std::string supported;
  std::string why;  // empty: the harness has no such mode at all
};

struct ReasoningUnsupported {
  std::string harness;
  std::string supported;
};

struct ReasoningNeedsModel {
  std::string harness;
};

struct HarnessConfigRead {
  std::string path;
  base::FsError error;
};

struct SyncUnparseable {
  std::string path;
  std::string detail;
};

struct NoHookMapping {
  std::string harness;
};

struct NoGlobalHookLocation {
  std::string harness;
};

struct GlobalHookDirUnresolved {
  std::string harness;
  std::string variables;
};

struct GlobalSyncProjectScoped {
  std::string identity;
};

struct NoPreToolGate {
  std::string harness;
};

struct MockRulesRead {
  std::string path;
  base::FsError error;
};

struct MockRulesInvalid {
  std::string path;
  std::string detail;
};

struct MockActionUnsupported {
  std::string harness;
  std::string action;
  std::string capable_ids;  // the harnesses that can run such an action, joined by ", "
};

struct MockHookUnsupported {
  std::string harness;
  std::string reason;
};

// A path that cannot go into a hook command line: it holds white space, or (`character` not
// empty) a character a shell would read as syntax.
struct HookCommandWhitespace {
  std::string path;
  std::string character;
};

struct MockHookWiring {
  std::string detail;
};

// A run option, or a `[[hooks]]` entry, that works only through the mock gate (`bridlewick
// mock`), which this build does not have: `what` names it as the user wrote it.
struct MockGateNotBuilt {
  std::string what;
};

struct HarnessConfigWrite {
  std::string path;
  base::FsError error;
};

struct StarterConfigExists {
  std::string path;
};

struct StarterConfigWrite {
  std::string path;
  base::FsError error;
};

struct PromptFileRead {
  std::string path;
  base::FsError error;
};

struct SystemFileRead {
  std::string path;
  base::FsError error;
};

struct SchemaFileRead {
  std::string path;
  base::FsError error;
};

struct InvalidSchema {
  std::string detail;
};

// The answer schema is longer than one argument of a command line may be, and `harness` takes it
// only there.
struct SchemaPastArgumentLimit {
  std::string harness;
  std::size_t bytes = 0;
  std::size_t limit = 0;
};

struct InvalidStream {
  std::string detail;
};

struct TextFormatConflict {
  TextConflict conflict;
};

struct ConfigFileRead {
  std::string path;
  base::FsError error;
};

struct ConfigFileInvalid {
  std::string path;
  std::string detail;  // the driver's words, with the place when the reader of the text gave one
  std::optional<ConfigFilePlace> place;  // set when the fault lies at one place of the file
};

struct EnvOverrideInvalid {
  std::string detail;
};

struct BinOverrideInvalid {
  std::string text;
};

struct EnvPairInvalid {
  std::string text;
};

struct OutputWrite {
  std::string path;
  base::FsError error;
};

struct HistoryAccess {
  std::string path;
  base::FsError error;
};

struct NoHistoryDir {};

struct TelemetryFormatConflict {
  std::string harness;
  std::string needed;
  std::string selected;
};

struct HistoryRecordNotIndexed {
  std::string history_id;
};

struct HistoryLabelInvalid {
  std::string detail;
};

struct HistoryCursorInvalid {
  std::string text;
};

struct ControlNeedsSession {};

struct ControlUnsupported {
  std::string harness;
  std::string capable;
};

struct ControlNeedsSingleHarness {
  std::string harnesses;
};

struct ControlWithBatch {};

struct ControlNoUnixSocket {};

struct ControlStreamServer {
  std::string harness;
};

struct ControlWithSchema {};

struct ControlModeEnv {
  std::string harness;
  std::string mode;
};

struct ControlFormatConflict {
  std::string harness;
  std::string needed;
  std::string selected;
};

struct ControlSocketPathTooLong {
  std::string path;
};

struct ControlSocketOpen {
  std::string path;
  base::FsError error;
};

struct NoSessionStoreDir {};

struct InputRedirection {
  std::string detail;
};

struct SessionDirNotUtf8 {
  std::string path;
};

struct JsonOutput {
  JsonWriteError error;
};

struct StdoutWrite {
  base::FsError error;
};

}  // namespace driver_errors

// The harness driver's one error type: the driver refused the request before any turn ran,
// or its own input and output failed. A turn that runs and fails is a RunResult instead.
using DriverError = std::variant<
    driver_errors::NoHarnessSelected, driver_errors::UnknownHarness, driver_errors::UnknownVariant,
    driver_errors::VariantEnvFileRead, driver_errors::VariantEnvFileMode,
    driver_errors::VariantEnvFileLine, driver_errors::VariantEnvIndirectionUnset,
    driver_errors::SyncSettingsConflict, driver_errors::MockHarnessNotSelected,
    driver_errors::MockHarnessExecutable, driver_errors::TimeoutTooLarge,
    driver_errors::OptionLikeValue, driver_errors::NoPrompt, driver_errors::StdinPromptRepeated,
    driver_errors::StdinOverused, driver_errors::BatchNeedsSingleHarness,
    driver_errors::BatchWithResume, driver_errors::FallbackConflict,
    driver_errors::MultiModelConflict, driver_errors::ResumeNeedsSingleHarness,
    driver_errors::ResumeUnsupported, driver_errors::ForkUnsupported,
    driver_errors::SessionNeedsSingleHarness, driver_errors::SessionWithBatch,
    driver_errors::SessionUnsupported, driver_errors::SessionUnderControl,
    driver_errors::SessionOpenedHeadless, driver_errors::SessionOpenedOnServer,
    driver_errors::SessionFormatConflict, driver_errors::SessionHarnessMismatch,
    driver_errors::SessionStoreUnresolved, driver_errors::SessionProjectUnresolved,
    driver_errors::SessionBusy, driver_errors::SessionWaitStopped,
    driver_errors::SessionStoreUnwritable, driver_errors::SessionNotKept,
    driver_errors::SessionRecordUnusable, driver_errors::SessionDigestFailed,
    driver_errors::ModeUnsupported, driver_errors::ReasoningUnsupported,
    driver_errors::ReasoningNeedsModel, driver_errors::HarnessConfigRead,
    driver_errors::SyncUnparseable, driver_errors::NoHookMapping,
    driver_errors::NoGlobalHookLocation, driver_errors::GlobalHookDirUnresolved,
    driver_errors::GlobalSyncProjectScoped, driver_errors::NoPreToolGate,
    driver_errors::MockRulesRead, driver_errors::MockRulesInvalid,
    driver_errors::MockActionUnsupported, driver_errors::MockHookUnsupported,
    driver_errors::HookCommandWhitespace, driver_errors::MockHookWiring,
    driver_errors::HarnessConfigWrite, driver_errors::StarterConfigExists,
    driver_errors::StarterConfigWrite, driver_errors::PromptFileRead, driver_errors::SystemFileRead,
    driver_errors::SchemaFileRead, driver_errors::InvalidSchema,
    driver_errors::SchemaPastArgumentLimit, driver_errors::InvalidStream,
    driver_errors::TextFormatConflict, driver_errors::ConfigFileRead,
    driver_errors::ConfigFileInvalid, driver_errors::EnvOverrideInvalid,
    driver_errors::BinOverrideInvalid, driver_errors::EnvPairInvalid, driver_errors::OutputWrite,
    driver_errors::HistoryAccess, driver_errors::NoHistoryDir,
    driver_errors::TelemetryFormatConflict, driver_errors::HistoryRecordNotIndexed,
    driver_errors::HistoryLabelInvalid, driver_errors::HistoryCursorInvalid,
    driver_errors::ControlNeedsSession, driver_errors::ControlUnsupported,
    driver_errors::ControlNeedsSingleHarness, driver_errors::ControlWithBatch,
    driver_errors::ControlNoUnixSocket, driver_errors::ControlStreamServer,
    driver_errors::ControlWithSchema, driver_errors::ControlModeEnv,
    driver_errors::ControlFormatConflict, driver_errors::ControlSocketPathTooLong,
    driver_errors::ControlSocketOpen, driver_errors::NoSessionStoreDir,
    driver_errors::InputRedirection, driver_errors::SessionDirNotUtf8, driver_errors::JsonOutput,
    driver_errors::StdoutWrite, driver_errors::WorkingDirUnusable, driver_errors::MockGateNotBuilt>;

template <typename T>
using DriverResult = std::expected<T, DriverError>;

// The variant's one message: a lower-case sentence without a trailing newline.
std::string fmt_driver_error(const DriverError& error);

// Appends the message to a text sink.
void fmt_driver_error(std::string& sink, const DriverError& error);

// A path prepared for embedding into a hook command: backslashes become slashes; a path
// holding white space is refused, since some harnesses split hook commands on blanks, and so is
// one holding a control character or a character a shell treats specially, since harnesses run
// hook commands through a shell and a path must never become code there.
std::expected<std::string, DriverError> hook_command_path(const std::string& path_text);

// Why `what` (an option or a `[[hooks]]` entry, as the user wrote it) cannot work in this build:
// the message of MockGateNotBuilt, and of a configuration file that names the gate.
std::string mock_gate_missing_text(std::string_view what);

// "could not write temp settings `{}`: {}" wrapped as MockHookWiring.
DriverError temp_settings_error(const std::string& path_text, const base::FsError& error);

// ControlSocketOpen for a socket path and an errno value or a message.
DriverError control_socket_open_error(const std::string& path_text, base::FsError error);

// Every path of the list, then the final path, each as text (invalid UTF-8 shown as U+FFFD),
// joined by " -> ": the chain of a configuration file's symbolic links in an error text.
std::string describe_candidate_chain(const std::vector<std::filesystem::path>& paths,
                                     const std::filesystem::path& last);

}  // namespace bridlewick
