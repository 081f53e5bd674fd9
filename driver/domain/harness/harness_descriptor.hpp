#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "driver/domain/adapters/command/argv_builders.hpp"
#include "driver/domain/config/config_enums.hpp"

namespace bridlewick {

// How a live turn of a harness is interrupted or redirected.
enum class ControlMechanism {
  ClaudeControlRequest,
  CodexAppServer,
  OpencodeHttp,
  AcpCancel,
  CrushHttp
};

// The words of the mechanisms, in the order of their values.
inline constexpr auto kControlMechanismNames = std::to_array<std::string_view>(
    {"claude-control-request", "codex-app-server", "opencode-http", "acp-cancel", "crush-http"});

// The transport a harness server listens on.
enum class ServerTransport { Stdio, UnixSocket, Tcp };

// Which usage probe serves a harness; the last two start no child at all.
enum class UsageProbeKind { ClaudeCode, Codex, Copilot, Cursor, NoPlanQuota, NoHeadroomReader };

// Which per-tool timing telemetry a harness's output carries.
enum class TimingTelemetry { CodexEvents, OpencodeParts };

// Where a user-global hook location is rooted.
enum class UserHookBase { Home, ConfigHome };

std::string_view control_mechanism_name(ControlMechanism mechanism);
std::optional<ControlMechanism> parse_control_mechanism(std::string_view name);

struct EnvPair {
  std::string_view name;
  std::string_view value;
};

// One permission mode a harness supports.
struct ModeSupport {
  PermissionMode mode;
  std::optional<std::string_view> preamble;
  std::span<const EnvPair> env;
  bool may_block_on_approval = false;
  bool deny_approvals = false;
};

// A permission mode a harness is refused, with why, for the refusal to say. A refusal that is
// `headless_only` holds for a turn without a control dialogue; one that answers the tool's
// approval requests keeps the mode (it is then also among the harness's supported modes).
struct ModeRefusal {
  PermissionMode mode;
  std::string_view why;
  bool headless_only = false;
};

// How a reasoning (effort) value reaches a harness.
struct ReasoningDelivery {
  enum class Kind { Flag, ConfigKey, ModelSuffix };
  Kind kind;
  std::string_view name;  // the flag or the configuration key; empty for ModelSuffix
};

struct ServerLaunch {
  std::span<const std::string_view> argv;
  std::span<const std::string_view> address_args;  // hold the placeholder "{address}"
  std::span<const EnvPair> env;
  ServerTransport transport;
};

// A harness's project settings or permission-rules file; key paths are lists of words.
struct SettingsFile {
  std::string_view file;
  std::span<const std::string_view> alternative_names;
  std::span<const std::string_view> allow_path;  // empty: none
  std::span<const std::string_view> deny_path;
  std::span<const std::string_view> hooks_path;
  std::optional<std::string_view> seed;
};

struct OneShotHook {
  enum class Kind { Flag, Args, None };
  Kind kind;
  std::string_view flag;
  std::span<const std::string_view> args;
};

enum class HookEntryShape { Grouped, Flat, EventList, ShellCommands };

struct HookEntryForm {
  HookEntryShape shape;
  bool timeout_allowed = false;
  std::span<const std::string_view> events;  // one event, or the list for EventList
};

struct JsonSettingsHook {
  std::span<const std::string_view> key_path;
  HookEntryForm form;
};

struct HooksFileHook {
  std::optional<std::string_view> seed;
  std::string_view file;  // may hold "{name}"
  std::span<const std::string_view> key_path;
  HookEntryForm form;
};

struct PluginManifestHook {
  std::string_view directory;
  std::string_view manifest_template;
  std::span<const std::string_view> key_path;
  HookEntryForm form;
};

struct JsPluginHook {
  std::string_view directory;
  std::string_view shim_template;
};

using HookInstall = std::variant<JsonSettingsHook, HooksFileHook, PluginManifestHook, JsPluginHook>;

// Which prompts of a headless turn a tool is handed on standard input.
enum class PromptOnStdin {
  // Only one too large for the command line.
  WhenLarge,
  // Also one that begins with "-": these tools' parsers we have not seen take such a prompt as
  // data, either after "--" or joined to its option, and their builders place the prompt where a
  // dash would make it an option.
  WhenDashed,
  // Every one: the tool reads its input as written but rewrites a prompt argument before the
  // model sees it (opencode quotes one that holds a space), so only its input carries the prompt
  // in one form at every size.
  Always,
};

// How the gate command's verdict reaches a harness: a numbered form or a verdict word.
using GateReply = std::variant<int, std::string_view>;

// Everything the driver knows about one harness tool: the data the other modules consult and
// the builder of its command line.
struct HarnessDescriptor {
  std::string_view id;
  std::string_view display_name;
  std::string_view binary;
  // Another name the tool's executable is installed under, looked up when `binary` is not found.
  std::optional<std::string_view> binary_alias;
  std::string_view install_hint;
  std::span<const ModeSupport> modes;
  std::span<const ModeRefusal> mode_refusals;
  ArgvBuilder build_argv = nullptr;
  std::optional<ReasoningDelivery> reasoning;
  std::optional<std::string_view> system_prompt_file_flag;
  bool system_rides_prompt = false;
  bool stdin_prompt = false;
  // Which headless turns hand their prompt on standard input instead of the command line (one
  // too large for the command line goes there on any tool with `stdin_prompt`).
  PromptOnStdin prompt_on_stdin = PromptOnStdin::WhenLarge;
  std::span<const EnvPair> env;
  std::span<const OutputFormat> session_formats;
  // Whether its command line asks for an output format; one whose does not prints text whatever
  // format a run names.
  bool takes_output_format = true;
  // Whether it prints stream-json of its own; one that does not is asked for its json lines when
  // a run names stream-json, and is read as what it printed.
  bool prints_stream_json = true;
  OutputFormat default_format;
  std::optional<OutputFormat> streaming_format;
  std::optional<TimingTelemetry> timing_telemetry;
  OutputFormat timing_format;
  bool supports_resume = false;
  // The option that names a file the tool writes its usage into when the turn ends; the driver
  // gives each turn a private one and reads it when the tool printed no usage of its own.
  std::optional<std::string_view> usage_file_flag;
  // Whether it prints no session id and takes a name for a new session from its caller instead:
  // a named session's first turn names it, and the name is the token later turns resume.
  bool caller_names_session = false;
  // Why a named session cannot be mapped to it, where the common reason says too little.
  std::optional<std::string_view> no_session_why;
  // A line of its text output that begins with these words reports a failed turn, whatever the
  // exit code: the words that follow say why.
  std::optional<std::string_view> text_failure_prefix;
  bool supports_fork = false;
  bool fork_reuses_cache = false;
  bool native_schema = false;
  std::optional<ControlMechanism> control;
  std::optional<ServerLaunch> server;
  UsageProbeKind usage_probe;
  std::optional<HookInstall> hook_install;
  std::optional<GateReply> gate_reply;
  OneShotHook one_shot_hook;
  std::optional<std::string_view> user_hook_path;
  std::optional<UserHookBase> user_hook_base;
  std::optional<SettingsFile> sync_file;
  std::optional<int> mock_rewrite;
};

}  // namespace bridlewick
