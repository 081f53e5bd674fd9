// The per-harness command lines: each builder lists the words of one turn of its harness in
// the order the tool expects them. No shell is involved, so no word is quoted. A text that is not
// ours (the prompt, the system text) never stands where the tool's parser could take it for an
// option: it is an operand after "--", joined to its option with "=", or, for the tools whose
// parsers we have not seen honour either, never begins with "-" here (composition sends such a
// prompt on standard input).
#include "driver/domain/adapters/command/argv_builders.hpp"

#include <initializer_list>

#include "base/json/json.hpp"
#include "driver/domain/adapters/command/turn_command.hpp"
#include "driver/domain/harness/harness_descriptor.hpp"

namespace bridlewick {

namespace {

using PM = PermissionMode;
using Words = std::vector<std::string>;

void add(Words& out, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) out.emplace_back(w);
}

void add_if(Words& out, std::string_view flag, const std::optional<std::string_view>& value) {
  if (!value) return;
  out.emplace_back(flag);
  out.emplace_back(*value);
}

// A long option and a value the parser would take for an option if it stood alone: one word,
// "--flag=value", which every parser we drive reads as the flag's value.
void add_joined_if_dashed(Words& out, std::string_view flag,
                          const std::optional<std::string_view>& value) {
  if (!value) return;
  if (!value->starts_with('-')) return add_if(out, flag, value);
  std::string word(flag);
  word += '=';
  word += *value;
  out.push_back(std::move(word));
}

// The prompt with the system text in front of it, for harnesses that have no system flag.
std::string inlined_prompt(const ArgvRequest& r) {
  if (r.system && !r.system->empty()) {
    std::string out(*r.system);
    out += "\n\n";
    out += r.prompt;
    return out;
  }
  return std::string(r.prompt);
}

std::string_view format_word(OutputFormat format) {
  return output_format_name(format);
}

bool structured(OutputFormat format) {
  return format == OutputFormat::Json || format == OutputFormat::StreamJson;
}

std::string_view claude_permission_name(PM mode) {
  switch (mode) {
    case PM::ReadOnly:
      return "bypassPermissions";
    case PM::Plan:
      return "plan";
    case PM::Default:
      return "dontAsk";
    case PM::Edit:
      return "acceptEdits";
    case PM::Auto:
      return "auto";
    case PM::Bypass:
      return "bypassPermissions";
  }
  return "dontAsk";
}

}  // namespace

std::vector<std::string> build_reasoning_args(const std::optional<ReasoningDelivery>& delivery,
                                              std::string_view value) {
  if (!delivery) return {};
  switch (delivery->kind) {
    case ReasoningDelivery::Kind::Flag:
      return {std::string(delivery->name), std::string(value)};
    case ReasoningDelivery::Kind::ConfigKey: {
      std::string assignment(delivery->name);
      assignment += '=';
      assignment += value;
      return {"-c", std::move(assignment)};
    }
    case ReasoningDelivery::Kind::ModelSuffix:
      return {};
  }
  return {};
}

std::vector<std::string> codex_plugin_args(bool plugins) {
  if (plugins) return {};
  return {"-c", "features.plugins=false"};
}

HarnessArgv build_claude_code_argv(const ArgvRequest& r) {
  HarnessArgv argv;
  Words& out = argv.options;
  add(out, {r.binary, "-p"});
  switch (r.input_mode) {
    case InputMode::Stdin:
      add(out, {"--input-format", "text"});
      break;
    case InputMode::Protocol:
      add(out, {"--input-format", "stream-json"});
      break;
    case InputMode::Argument:
      argv.operands.emplace_back(r.prompt);
      break;
  }
  add(out, {"--permission-mode", claude_permission_name(r.mode)});
  if (r.mode == PM::ReadOnly)
    add(out, {"--tools", "Read", "Grep", "Glob", "WebFetch", "WebSearch"});
  add_if(out, "--model", r.model);
  if (r.system_file) {
    add_joined_if_dashed(out, "--append-system-prompt-file", r.system_file);
  } else {
    add_joined_if_dashed(out, "--append-system-prompt", r.system);
  }
  add_if(out, "--resume", r.resume);
  if (r.resume && r.fork) out.emplace_back("--fork-session");
  add(out, {"--output-format", format_word(r.output_format)});
  if (r.output_format == OutputFormat::StreamJson) out.emplace_back("--verbose");
  add_if(out, "--json-schema", r.json_schema);
  return argv;
}

HarnessArgv build_codex_argv(const ArgvRequest& r) {
  HarnessArgv argv;
  Words& out = argv.options;
  Words plugin_words = codex_plugin_args(r.plugins);
  if (r.input_mode == InputMode::Protocol) {
    add(out, {r.binary, "app-server"});
    out.insert(out.end(), plugin_words.begin(), plugin_words.end());
    return argv;
  }
  add(out, {r.binary, "exec"});
  bool resuming = r.resume.has_value();
  if (resuming) out.emplace_back("resume");
  out.insert(out.end(), plugin_words.begin(), plugin_words.end());
  switch (r.mode) {
    case PM::ReadOnly:
    case PM::Plan:
      if (resuming) {
        add(out, {"-c", "sandbox_mode=read-only"});
      } else {
        add(out, {"--sandbox", "read-only"});
      }
      break;
    case PM::Auto:
      if (resuming) {
        add(out, {"-c", "sandbox_mode=workspace-write"});
      } else {
        add(out, {"--sandbox", "workspace-write"});
      }
      break;
    case PM::Bypass:
      out.emplace_back("--dangerously-bypass-approvals-and-sandbox");
      break;
    case PM::Default:
    case PM::Edit:
      break;
  }
  add_if(out, "--model", r.model);
  if (structured(r.output_format)) out.emplace_back("--json");
  if (r.resume) argv.operands.emplace_back(*r.resume);
  if (r.input_mode == InputMode::Argument) {
    argv.operands.push_back(inlined_prompt(r));
  } else {
    argv.operands.emplace_back("-");
  }
  return argv;
}

HarnessArgv build_opencode_argv(const ArgvRequest& r) {
  HarnessArgv argv;
  Words& out = argv.options;
  add(out, {r.binary, "run"});
  if (r.mode == PM::ReadOnly || r.mode == PM::Plan) add(out, {"--agent", "plan"});
  if (r.mode == PM::Bypass) out.emplace_back("--dangerously-skip-permissions");
  // opencode prints its formatted answer ("default") or its json events, nothing else.
  add(out, {"--format", r.output_format == OutputFormat::Text ? "default" : "json"});
  add_if(out, "-m", r.model);
  add_if(out, "--session", r.resume);
  if (r.resume && r.fork) out.emplace_back("--fork");
  // Composition hands it every headless prompt on standard input, which it reads as written; an
  // argument it would quote before its model saw it.
  if (r.input_mode != InputMode::Stdin) argv.operands.push_back(inlined_prompt(r));
  return argv;
}

HarnessArgv build_goose_argv(const ArgvRequest& r) {
  HarnessArgv argv;
  Words& out = argv.options;
  if (r.input_mode == InputMode::Protocol) {
    add(out, {r.binary, "acp"});
    return argv;
  }
  // Without -q goose opens its answer with a banner of the session, model and folder.
  add(out, {r.binary, "run", "-q"});
  if (structured(r.output_format)) add(out, {"--output-format", format_word(r.output_format)});
  add(out, {"--with-builtin", "developer"});
  add_if(out, "--model", r.model);
  add_joined_if_dashed(out, "--system", r.system);
  if (r.resume) {
    add(out, {"--resume", "-n", *r.resume});
  } else if (r.new_session) {
    add(out, {"-n", *r.new_session});
  }
  if (r.input_mode == InputMode::Stdin) {
    add(out, {"-i", "-"});
  } else {
    add(out, {"-t", r.prompt});
  }
  return argv;
}

HarnessArgv build_qwen_argv(const ArgvRequest& r) {
  HarnessArgv argv;
  Words& out = argv.options;
  out.emplace_back(r.binary);
  switch (r.mode) {
    case PM::ReadOnly:
    case PM::Plan:
      add(out, {"--approval-mode", "plan"});
      break;
    case PM::Default:
      add(out, {"--approval-mode", "default"});
      break;
    case PM::Edit:
      add(out, {"--approval-mode", "auto-edit"});
      break;
    case PM::Auto:
      add(out, {"--approval-mode", "auto"});
      break;
    case PM::Bypass:
      out.emplace_back("--yolo");
      break;
  }
  add_if(out, "-m", r.model);
  if (structured(r.output_format)) add(out, {"--output-format", format_word(r.output_format)});
  add_if(out, "--resume", r.resume);
  // qwen's parser drops what follows "--" and reads a dash-led value of "-p" as options of its
  // own; the joined spelling is the one it takes verbatim.
  if (r.input_mode != InputMode::Stdin) out.push_back("--prompt=" + inlined_prompt(r));
  return argv;
}

HarnessArgv build_crush_argv(const ArgvRequest& r) {
  HarnessArgv argv;
  Words& out = argv.options;
  add(out, {r.binary, "run", "-q"});
  add_if(out, "--session", r.resume);
  add_if(out, "-m", r.model);
  if (r.input_mode != InputMode::Stdin) out.push_back(inlined_prompt(r));
  return argv;
}

HarnessArgv build_copilot_argv(const ArgvRequest& r) {
  HarnessArgv argv;
  Words& out = argv.options;
  switch (r.input_mode) {
    case InputMode::Stdin:
      out.emplace_back(r.binary);
      break;
    case InputMode::Protocol:
      add(out, {r.binary, "--acp"});
      break;
    case InputMode::Argument:
      add(out, {r.binary, "-p"});
      out.push_back(inlined_prompt(r));
      break;
  }
  // Tools are named by the permission kinds copilot has (shell, write, url, MCP servers);
  // reading files needs no permission of its own.
  switch (r.mode) {
    case PM::ReadOnly:
      add(out, {"--allow-all-tools", "--allow-all-paths", "--deny-tool", "shell", "--deny-tool",
                "write", "--no-ask-user"});
      break;
    case PM::Plan:
      add(out, {"--mode", "plan"});
      break;
    case PM::Edit:
      add(out, {"--allow-tool", "write", "--allow-all-paths", "--no-ask-user"});
      break;
    case PM::Bypass:
      add(out, {"--allow-all-tools", "--allow-all-paths", "--no-ask-user"});
      break;
    case PM::Default:
    case PM::Auto:
      break;
  }
  if (r.input_mode == InputMode::Protocol) return argv;
  // Its json lines hold the answer and the session id; its text is the answer alone only when
  // silent, else the transcript of every tool it ran comes first.
  if (structured(r.output_format)) {
    add(out, {"--output-format", "json"});
  } else {
    out.emplace_back("-s");
  }
  add_if(out, "--usage-output-file", r.usage_file);
  add_if(out, "--model", r.model);
  // Its --resume takes an optional value, which only the joined spelling binds for certain.
  if (r.resume) out.push_back("--resume=" + std::string(*r.resume));
  return argv;
}

HarnessArgv build_cursor_argv(const ArgvRequest& r) {
  HarnessArgv argv;
  Words& out = argv.options;
  add(out, {r.binary, "-p"});
  if (r.input_mode != InputMode::Stdin) out.push_back(inlined_prompt(r));
  switch (r.mode) {
    case PM::Bypass:
      out.emplace_back("--force");
      break;
    case PM::Plan:
      add(out, {"--trust", "--mode", "plan"});
      break;
    case PM::ReadOnly:
      add(out, {"--trust", "--mode", "ask"});
      break;
    case PM::Default:
    case PM::Edit:
    case PM::Auto:
      out.emplace_back("--trust");
      break;
  }
  add_if(out, "--model", r.model);
  add_if(out, "--resume", r.resume);
  add(out, {"--output-format", format_word(r.output_format)});
  return argv;
}

}  // namespace bridlewick
