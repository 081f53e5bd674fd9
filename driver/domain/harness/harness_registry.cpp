// The fixed registry of the eight harness descriptors and lookups by id.
#include "driver/domain/harness/harness_registry.hpp"

#include <array>

#include "base/json/json.hpp"

namespace bridlewick {

namespace {

using PM = PermissionMode;
using OF = OutputFormat;
using Words = std::span<const std::string_view>;

constexpr std::string_view kCodexPlanPreamble =
    "PLAN MODE: research the task and produce an implementation plan only \u2014 do not edit or "
    "create files and do not run mutating commands (reading and searching files, configs, and "
    "docs is allowed); even if asked to execute, treat it as a request to plan the execution. "
    "Reply with a short intent paragraph, explicit in-scope vs out-of-scope, then a 6-10 item "
    "ordered checklist (discovery, changes, tests, rollout). The task to plan:";

constexpr std::string_view kGooseManifestTemplate =
    R"({"name":"{name}","version":"0.1.0","description":"Pre-tool hook installed by bridlewick."})";

// The plug-in host calls the exported factory; the returned handler gates every tool call
// through the gate command. It fails closed: a gate that cannot be started, answers nothing or
// answers something unreadable blocks the tool, since a mocked run must never let an unchecked
// tool call through.
constexpr std::string_view kOpencodeShimTemplate =
    R"JS(// {name}: pre-tool hook plug-in installed by bridlewick.
// Re-running the bridlewick hook installer regenerates this file.
import { spawn } from "node:child_process";

export const {export} = async (ctx) => ({
  "tool.execute.before": async (input, output) => {
    const tool = input && input.tool;
    if (!tool) return;
    const args = (output && output.args) || {};
    const cwd = args.workdir || (ctx && ctx.directory) || ".";
    const request = { tool_name: tool, tool_input: args, cwd };
    if (input.sessionID) request.session_id = input.sessionID;
    const argv = {argv};
    let text = "";
    try {
      text = await new Promise((resolve, reject) => {
        const child = spawn(argv[0], argv.slice(1), { cwd, stdio: ["pipe", "pipe", "ignore"] });
        let out = "";
        child.on("error", reject);
        child.stdout.on("data", (chunk) => { out += chunk; });
        child.on("close", () => resolve(out));
        child.stdin.end(JSON.stringify(request));
      });
    } catch (err) {
      throw new Error("{name}: the gate command could not be run, so the tool call is blocked");
    }
    text = text.trim();
    if (!text) throw new Error("{name}: the gate command gave no answer, so the tool call is blocked");
    let reply;
    try {
      reply = JSON.parse(text);
    } catch {
      throw new Error("{name}: the gate command's answer is not JSON, so the tool call is blocked");
    }
    if (reply && reply.decision === "deny") {
      throw new Error(reply.reason || "Blocked by {name}");
    }
    const updated = reply && reply.updated_input;
    if (output && output.args && updated && typeof updated === "object" && !Array.isArray(updated)) {
      Object.assign(output.args, updated);
    }
  },
});
)JS";

constexpr EnvPair kQwenEnv[] = {{"QWEN_CODE_SUPPRESS_YOLO_WARNING", "1"}};
constexpr EnvPair kOpencodeEditEnv[] = {
    {"OPENCODE_CONFIG_CONTENT", R"({"permission":{"edit":"allow","bash":"deny"}})"}};
constexpr EnvPair kGooseDefaultEnv[] = {{"GOOSE_MODE", "approve"}};
constexpr EnvPair kGooseBypassEnv[] = {{"GOOSE_MODE", "auto"}};

constexpr ModeSupport deny(PM mode) {
  return ModeSupport{mode, std::nullopt, {}, false, true};
}
constexpr ModeSupport plain(PM mode) {
  return ModeSupport{mode, std::nullopt, {}, false, false};
}

constexpr ModeSupport kClaudeModes[] = {deny(PM::ReadOnly), deny(PM::Plan),  deny(PM::Default),
                                        deny(PM::Edit),     plain(PM::Auto), plain(PM::Bypass)};
constexpr ModeSupport kCodexModes[] = {deny(PM::ReadOnly),
                                       ModeSupport{PM::Plan, kCodexPlanPreamble, {}, false, true},
                                       deny(PM::Default), plain(PM::Auto), plain(PM::Bypass)};
constexpr ModeSupport kOpencodeModes[] = {
    deny(PM::ReadOnly), deny(PM::Plan), deny(PM::Default),
    ModeSupport{PM::Edit, std::nullopt, kOpencodeEditEnv, false, true}, plain(PM::Bypass)};
// goose's modes that guard tool calls ask a person before them. Over its control dialogue the
// driver answers for that person, denying each guarded call in `default`, and the agent goes on.
// A run without one cannot ask: headless, `goose run` stops the whole turn at the first such call
// (exit 1, "Tool approval required in non-interactive mode"), after the turn was paid for, so
// neither mode would be what it promises. Its permission rules would deny a call and let the
// agent go on, but they live in the user's own goose configuration, for every later session too,
// and name each tool of each extension: no turn can set them for itself alone.
constexpr ModeSupport kGooseModes[] = {
    ModeSupport{PM::Default, std::nullopt, kGooseDefaultEnv, false, true},
    ModeSupport{PM::Bypass, std::nullopt, kGooseBypassEnv, false, false}};
constexpr ModeRefusal kGooseRefusals[] = {
    {PM::Default,
     "goose asks for approval of its guarded tool calls in that mode (GOOSE_MODE=approve), and "
     "a headless `goose run` cannot ask: it stops the whole turn at the first such call (\"Tool "
     "approval required in non-interactive mode\", exit 1) instead of denying it, and the rules "
     "that would deny a call live in your own goose configuration, not in one turn; use bypass "
     "(every call allowed, GOOSE_MODE=auto), or --control, whose dialogue denies each guarded "
     "call",
     true},
    {PM::Auto,
     "goose asks for approval of the tool calls it judges risky in that mode "
     "(GOOSE_MODE=smart_approve), and a headless `goose run` cannot ask: it stops the whole turn "
     "at the first such call (\"Tool approval required in non-interactive mode\", exit 1); use "
     "bypass (every call allowed, GOOSE_MODE=auto)"}};
constexpr ModeSupport kQwenModes[] = {deny(PM::ReadOnly), deny(PM::Plan),  deny(PM::Default),
                                      deny(PM::Edit),     plain(PM::Auto), plain(PM::Bypass)};
constexpr ModeSupport kCrushModes[] = {plain(PM::Default), plain(PM::Bypass)};
constexpr std::string_view kCrushNoGate =
    "`crush run` approves every permission request itself, so it has no gate to hold that mode "
    "to; its default and bypass modes both run every tool call";
constexpr ModeRefusal kCrushRefusals[] = {{PM::ReadOnly, kCrushNoGate},
                                          {PM::Plan, kCrushNoGate},
                                          {PM::Edit, kCrushNoGate},
                                          {PM::Auto, kCrushNoGate}};
constexpr ModeSupport kCopilotModes[] = {deny(PM::ReadOnly), deny(PM::Plan), deny(PM::Default),
                                         deny(PM::Edit), plain(PM::Bypass)};
constexpr ModeSupport kCursorModes[] = {deny(PM::ReadOnly), deny(PM::Plan),
                                        ModeSupport{PM::Default, std::nullopt, {}, false, true},
                                        plain(PM::Bypass)};

constexpr OF kJsonStream[] = {OF::Json, OF::StreamJson};
constexpr OF kJsonOnly[] = {OF::Json};
constexpr OF kStreamJson[] = {OF::StreamJson, OF::Json};
constexpr OF kStreamOnly[] = {OF::StreamJson};
// A session named by its caller goes on whatever the tool prints.
constexpr OF kJsonStreamText[] = {OF::Json, OF::StreamJson, OF::Text};

constexpr std::string_view kOpencodeServeArgv[] = {"serve"};
constexpr std::string_view kOpencodeAddressArgs[] = {"--port", "{address}"};
constexpr std::string_view kCrushServeArgv[] = {"server"};
constexpr std::string_view kCrushAddressArgs[] = {"-H", "unix://{address}"};

constexpr std::string_view kHooksPath[] = {"hooks"};
constexpr std::string_view kPreToolUse[] = {"PreToolUse"};
constexpr std::string_view kPreToolUseLower[] = {"preToolUse"};
constexpr std::string_view kCursorEvents[] = {"beforeShellExecution", "beforeReadFile",
                                              "beforeMCPExecution", "preToolUse"};
constexpr std::string_view kCodexOneShotArgs[] = {"-c", "features.hooks=true",
                                                  "--dangerously-bypass-hook-trust"};

constexpr std::string_view kPermissionsAllow[] = {"permissions", "allow"};
constexpr std::string_view kPermissionsDeny[] = {"permissions", "deny"};
constexpr std::string_view kCrushAllow[] = {"permissions", "allowed_tools"};
constexpr std::string_view kCrushDeny[] = {"options", "disabled_tools"};
constexpr std::string_view kCrushAlternatives[] = {".crush.json"};

constexpr OneShotHook args_hook(Words args) {
  return OneShotHook{OneShotHook::Kind::Args, {}, args};
}
constexpr OneShotHook kNoOneShot{OneShotHook::Kind::None, {}, {}};

HarnessDescriptor claude_code() {
  HarnessDescriptor d{};
  d.id = "claude-code";
  d.display_name = "Claude Code";
  d.binary = "claude";
  d.install_hint = "npm install -g @anthropic-ai/claude-code";
  d.modes = kClaudeModes;
  d.build_argv = build_claude_code_argv;
  d.reasoning = ReasoningDelivery{ReasoningDelivery::Kind::Flag, "--effort"};
  d.system_prompt_file_flag = "--append-system-prompt-file";
  d.system_rides_prompt = false;
  d.stdin_prompt = true;
  d.session_formats = kJsonStream;
  d.default_format = OF::Json;
  d.streaming_format = OF::StreamJson;
  d.timing_format = OF::Json;
  d.supports_resume = true;
  d.supports_fork = true;
  d.fork_reuses_cache = true;
  d.native_schema = true;
  d.control = ControlMechanism::ClaudeControlRequest;
  d.usage_probe = UsageProbeKind::ClaudeCode;
  d.hook_install = JsonSettingsHook{kHooksPath, {HookEntryShape::Grouped, true, kPreToolUse}};
  d.gate_reply = 0;
  d.one_shot_hook = OneShotHook{OneShotHook::Kind::Flag, "--settings", {}};
  d.user_hook_base = UserHookBase::Home;
  d.user_hook_path = ".claude/settings.json";
  d.sync_file = SettingsFile{".claude/settings.json", {},         kPermissionsAllow,
                             kPermissionsDeny,        kHooksPath, std::nullopt};
  d.mock_rewrite = 0;
  return d;
}

HarnessDescriptor codex() {
  HarnessDescriptor d{};
  d.id = "codex";
  d.display_name = "OpenAI Codex CLI";
  d.binary = "codex";
  d.install_hint = "npm install -g @openai/codex";
  d.modes = kCodexModes;
  d.build_argv = build_codex_argv;
  d.reasoning = ReasoningDelivery{ReasoningDelivery::Kind::ConfigKey, "model_reasoning_effort"};
  d.system_rides_prompt = true;
  d.stdin_prompt = true;
  d.session_formats = kJsonStream;
  d.default_format = OF::Json;
  d.prints_stream_json = false;
  d.timing_telemetry = TimingTelemetry::CodexEvents;
  d.timing_format = OF::Json;
  d.supports_resume = true;
  d.control = ControlMechanism::CodexAppServer;
  d.usage_probe = UsageProbeKind::Codex;
  d.hook_install = HooksFileHook{
      std::nullopt, ".codex/hooks.json", kHooksPath, {HookEntryShape::Grouped, false, kPreToolUse}};
  d.gate_reply = 0;
  d.one_shot_hook = args_hook(kCodexOneShotArgs);
  d.user_hook_base = UserHookBase::Home;
  d.user_hook_path = ".codex/hooks.json";
  d.sync_file = SettingsFile{".codex/rules/bridlewick.rules", {}, {}, {}, {}, std::nullopt};
  d.mock_rewrite = 0;
  return d;
}

HarnessDescriptor opencode() {
  HarnessDescriptor d{};
  d.id = "opencode";
  d.display_name = "OpenCode";
  d.binary = "opencode";
  d.install_hint = "npm install -g opencode-ai";
  d.modes = kOpencodeModes;
  d.build_argv = build_opencode_argv;
  d.system_rides_prompt = true;
  d.stdin_prompt = true;
  d.prompt_on_stdin = PromptOnStdin::Always;
  d.session_formats = kJsonOnly;
  d.default_format = OF::Json;
  d.prints_stream_json = false;
  d.timing_telemetry = TimingTelemetry::OpencodeParts;
  d.timing_format = OF::Json;
  d.supports_resume = true;
  d.supports_fork = true;
  d.control = ControlMechanism::OpencodeHttp;
  d.server = ServerLaunch{kOpencodeServeArgv, kOpencodeAddressArgs, {}, ServerTransport::Tcp};
  d.usage_probe = UsageProbeKind::NoPlanQuota;
  d.hook_install = JsPluginHook{".opencode/plugin", kOpencodeShimTemplate};
  d.gate_reply = std::string_view("deny");
  d.one_shot_hook = args_hook({});
  d.user_hook_base = UserHookBase::ConfigHome;
  d.user_hook_path = "opencode/plugin/{name}.js";
  d.sync_file = SettingsFile{"opencode.json", {}, {}, {}, {}, std::nullopt};
  d.mock_rewrite = 2;
  return d;
}

HarnessDescriptor goose() {
  HarnessDescriptor d{};
  d.id = "goose";
  d.display_name = "Goose";
  d.binary = "goose";
  d.install_hint = "see https://block.github.io/goose/docs/getting-started/installation";
  d.modes = kGooseModes;
  d.mode_refusals = kGooseRefusals;
  d.build_argv = build_goose_argv;
  d.system_rides_prompt = false;
  d.stdin_prompt = true;
  d.prompt_on_stdin = PromptOnStdin::WhenDashed;
  d.session_formats = kJsonStreamText;
  d.default_format = OF::Json;
  d.streaming_format = OF::StreamJson;
  d.timing_format = OF::Json;
  d.supports_resume = true;
  d.caller_names_session = true;
  d.text_failure_prefix = "Ran into this error:";
  d.control = ControlMechanism::AcpCancel;
  d.usage_probe = UsageProbeKind::NoPlanQuota;
  d.hook_install = PluginManifestHook{".agents/plugins",
                                      kGooseManifestTemplate,
                                      kHooksPath,
                                      {HookEntryShape::Grouped, true, kPreToolUse}};
  d.gate_reply = std::string_view("block");
  d.one_shot_hook = args_hook({});
  d.user_hook_base = UserHookBase::Home;
  d.user_hook_path = ".agents/plugins/{name}";
  return d;
}

HarnessDescriptor qwen() {
  HarnessDescriptor d{};
  d.id = "qwen";
  d.display_name = "Qwen Code";
  d.binary = "qwen";
  d.install_hint = "npm install -g @qwen-code/qwen-code";
  d.modes = kQwenModes;
  d.build_argv = build_qwen_argv;
  d.system_rides_prompt = true;
  d.stdin_prompt = true;
  d.env = kQwenEnv;
  d.session_formats = kStreamJson;
  d.default_format = OF::Text;
  d.streaming_format = OF::StreamJson;
  d.timing_format = OF::Json;
  d.supports_resume = true;
  d.usage_probe = UsageProbeKind::NoHeadroomReader;
  d.hook_install = JsonSettingsHook{kHooksPath, {HookEntryShape::Grouped, false, kPreToolUse}};
  d.gate_reply = 0;
  d.one_shot_hook = kNoOneShot;
  d.user_hook_base = UserHookBase::Home;
  d.user_hook_path = ".qwen/settings.json";
  d.sync_file = SettingsFile{".qwen/settings.json", {}, kPermissionsAllow,
                             kPermissionsDeny,      {}, std::nullopt};
  return d;
}

HarnessDescriptor crush() {
  HarnessDescriptor d{};
  d.id = "crush";
  d.display_name = "Crush";
  d.binary = "crush";
  d.install_hint = "npm install -g @charmland/crush";
  d.modes = kCrushModes;
  d.mode_refusals = kCrushRefusals;
  d.no_session_why =
      "`crush run` prints no session id, and `crush session last` names the folder's latest "
      "session, which may be another turn's that ran there meanwhile";
  d.build_argv = build_crush_argv;
  d.system_rides_prompt = true;
  d.stdin_prompt = true;
  d.prompt_on_stdin = PromptOnStdin::WhenDashed;
  d.takes_output_format = false;
  d.default_format = OF::Text;
  d.timing_format = OF::Json;
  d.supports_resume = true;
  d.control = ControlMechanism::CrushHttp;
  d.server = ServerLaunch{kCrushServeArgv, kCrushAddressArgs, {}, ServerTransport::UnixSocket};
  d.usage_probe = UsageProbeKind::NoHeadroomReader;
  d.hook_install = JsonSettingsHook{kHooksPath, {HookEntryShape::Flat, false, kPreToolUse}};
  d.gate_reply = std::string_view("deny");
  d.one_shot_hook = args_hook({});
  d.user_hook_base = UserHookBase::ConfigHome;
  d.user_hook_path = "crush/crush.json";
  d.sync_file =
      SettingsFile{"crush.json", kCrushAlternatives, kCrushAllow, kCrushDeny, {}, std::nullopt};
  d.mock_rewrite = 1;
  return d;
}

HarnessDescriptor copilot() {
  HarnessDescriptor d{};
  d.id = "copilot";
  d.display_name = "GitHub Copilot CLI";
  d.binary = "copilot";
  d.install_hint = "npm install -g @github/copilot";
  d.modes = kCopilotModes;
  d.build_argv = build_copilot_argv;
  d.reasoning = ReasoningDelivery{ReasoningDelivery::Kind::Flag, "--reasoning-effort"};
  d.system_rides_prompt = true;
  d.stdin_prompt = true;
  d.prompt_on_stdin = PromptOnStdin::WhenDashed;
  // Its json lines carry the answer and the session id; its text only the answer.
  d.session_formats = kJsonOnly;
  d.prints_stream_json = false;
  d.default_format = OF::Json;
  d.timing_format = OF::Json;
  d.supports_resume = true;
  d.usage_file_flag = "--usage-output-file";
  d.control = ControlMechanism::AcpCancel;
  d.usage_probe = UsageProbeKind::Copilot;
  d.hook_install = HooksFileHook{std::string_view(R"({"version":1})"),
                                 ".github/hooks/{name}.json",
                                 kHooksPath,
                                 {HookEntryShape::ShellCommands, false, kPreToolUseLower}};
  d.gate_reply = 1;
  d.one_shot_hook = kNoOneShot;
  d.user_hook_base = UserHookBase::Home;
  d.user_hook_path = ".copilot/hooks/{name}.json";
  return d;
}

HarnessDescriptor cursor() {
  HarnessDescriptor d{};
  d.id = "cursor";
  d.display_name = "Cursor CLI";
  d.binary = "cursor-agent";
  d.binary_alias = "agent";
  d.install_hint = "see https://cursor.com/docs/cli/installation";
  d.modes = kCursorModes;
  d.build_argv = build_cursor_argv;
  d.reasoning = ReasoningDelivery{ReasoningDelivery::Kind::ModelSuffix, {}};
  d.system_rides_prompt = true;
  d.stdin_prompt = true;
  d.prompt_on_stdin = PromptOnStdin::WhenDashed;
  d.session_formats = kStreamOnly;
  d.default_format = OF::StreamJson;
  d.timing_format = OF::Json;
  d.supports_resume = true;
  d.usage_probe = UsageProbeKind::Cursor;
  d.hook_install = HooksFileHook{std::string_view(R"({"version":1})"),
                                 ".cursor/hooks.json",
                                 kHooksPath,
                                 {HookEntryShape::EventList, false, kCursorEvents}};
  d.gate_reply = 2;
  d.one_shot_hook = args_hook({});
  d.user_hook_base = UserHookBase::Home;
  d.user_hook_path = ".cursor/hooks.json";
  d.sync_file = SettingsFile{
      ".cursor/cli.json", {}, kPermissionsAllow,
      kPermissionsDeny,   {}, std::string_view(R"({"permissions":{"allow":[],"deny":[]}})")};
  d.mock_rewrite = 3;
  return d;
}

// Built once on first use and never changed; descriptors refer only to static data.
const std::array<HarnessDescriptor, 8>& registry_table() {
  static const std::array<HarnessDescriptor, 8> table = {
      claude_code(), codex(), opencode(), goose(), qwen(), crush(), copilot(), cursor()};
  return table;
}

template <typename Pred>
std::string join_ids_where(Pred pred) {
  std::string out;
  for (const HarnessDescriptor& d : registry_table()) {
    if (!pred(d)) continue;
    if (!out.empty()) out += ", ";
    out += d.id;
  }
  return out;
}

bool ends_with_rules(std::string_view file) {
  return file.ends_with(".rules");
}

}  // namespace

std::string_view control_mechanism_name(ControlMechanism mechanism) {
  return kControlMechanismNames[static_cast<std::size_t>(mechanism)];
}

std::optional<ControlMechanism> parse_control_mechanism(std::string_view name) {
  for (std::size_t i = 0; i < kControlMechanismNames.size(); ++i) {
    if (kControlMechanismNames[i] == name) return static_cast<ControlMechanism>(i);
  }
  return std::nullopt;
}

std::span<const HarnessDescriptor> harness_registry() {
  return registry_table();
}

const HarnessDescriptor* find_harness_descriptor(std::string_view id) {
  for (const HarnessDescriptor& d : registry_table()) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

std::string list_harness_ids() {
  return join_ids_where([](const HarnessDescriptor&) { return true; });
}

std::string list_resume_harness_ids() {
  return join_ids_where([](const HarnessDescriptor& d) { return d.supports_resume; });
}

std::string list_fork_harness_ids() {
  return join_ids_where([](const HarnessDescriptor& d) { return d.supports_fork; });
}

std::string list_cache_fork_harness_ids() {
  return join_ids_where([](const HarnessDescriptor& d) { return d.fork_reuses_cache; });
}

std::string list_session_harness_ids() {
  return join_ids_where([](const HarnessDescriptor& d) { return !d.session_formats.empty(); });
}

std::string list_reasoning_harness_ids() {
  return join_ids_where([](const HarnessDescriptor& d) { return d.reasoning.has_value(); });
}

std::string list_control_harness_ids() {
  return join_ids_where([](const HarnessDescriptor& d) { return d.control.has_value(); });
}

std::string list_settings_file_harness_ids() {
  return join_ids_where([](const HarnessDescriptor& d) {
    return d.sync_file && !ends_with_rules(d.sync_file->file);
  });
}

std::string list_mock_action_harness_ids(bool deny) {
  return join_ids_where(
      [deny](const HarnessDescriptor& d) { return supports_mock_action(d, deny); });
}

bool rules_file_expresses_allow(const SettingsFile& file) {
  return !file.allow_path.empty() || ends_with_rules(file.file);
}

bool rules_file_expresses_deny(const SettingsFile& file) {
  return !file.deny_path.empty() || ends_with_rules(file.file);
}

bool harness_lacks_telemetry_format(std::string_view id) {
  const HarnessDescriptor* d = find_harness_descriptor(id);
  return d != nullptr && !d->timing_telemetry.has_value();
}

const ModeSupport* find_mode_support(const HarnessDescriptor& descriptor, PermissionMode mode) {
  for (const ModeSupport& m : descriptor.modes) {
    if (m.mode == mode) return &m;
  }
  return nullptr;
}

}  // namespace bridlewick
