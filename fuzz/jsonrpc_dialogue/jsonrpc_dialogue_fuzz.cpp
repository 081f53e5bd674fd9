// libFuzzer target for the JSON-RPC dialogue of a controlled turn (codex's app server, an ACP
// agent such as copilot): the input's lines are fed to the dialogue as a live turn feeds what the
// child prints, an interrupt (with or without a redirection) arriving at a line the input
// chooses, and each message chunk is read as the notice it may be. Built and run by `make fuzz`
// (see fuzz/CMakeLists.txt).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "driver/domain/control/acp_notice.hpp"
#include "driver/domain/control/jsonrpc_dialogue.hpp"

namespace {

using namespace bridlewick;

void check(bool ok) {
  if (!ok) std::abort();
}

// What the dialogue asks to write: whole lines, each one JSON document.
void check_frame(std::string_view frame) {
  check(frame.ends_with('\n'));
  check(frame.find('\n') == frame.size() - 1);
  check(base::parse_json(frame.substr(0, frame.size() - 1)).has_value());
}

void check_step(const DialogueStep& step) {
  for (const std::string& frame : step.frames) check_frame(frame);
  if (step.kind != DialogueStep::Kind::Frames) check(step.frames.empty());
}

// The dialogue's state after any line: its text, usage and ending readable.
void check_state(const JsonRpcDialogue& dialogue) {
  if (dialogue.current_item) check(dialogue.current_item_start <= dialogue.text.size());
  if (auto text = dialogue_text(dialogue)) check(!text->empty());
  if (dialogue.failure_notice) (void)acp_notice_failure_kind(*dialogue.failure_notice);
}

const base::Json* member(const base::Json* value, const char* key) {
  if (value == nullptr || !value->is_object()) return nullptr;
  auto found = value->find(key);
  return found == value->end() ? nullptr : &*found;
}

// The message chunk of a line, read as the notice it may be: a line that is no JSON says nothing.
void read_chunk_notice(std::string_view line) {
  auto value = base::parse_json(line);
  if (!value) return;
  const base::Json* text =
      member(member(member(member(&*value, "params"), "update"), "content"), "text");
  if (text == nullptr || !text->is_string()) return;
  if (auto notice = read_acp_notice(text->get_ref<const std::string&>())) {
    (void)acp_notice_failure_kind(*notice);
  }
}

void run_dialogue(ControlMechanism mechanism, std::string_view input, std::size_t interrupt_at,
                  bool redirect, bool with_model) {
  JsonRpcDialogue dialogue;
  dialogue.mechanism = mechanism;
  dialogue.prompt = "Say hello.";
  dialogue.working_directory = "/tmp/project";
  if (with_model) dialogue.model = "model-a";
  if (mechanism == ControlMechanism::CodexAppServer && redirect)
    dialogue.resume_thread = "thread-1";
  dialogue.deny_approvals = !redirect;
  check_frame(jsonrpc_initialize(dialogue));

  std::size_t line_number = 0;
  for (std::size_t pos = 0; pos < input.size(); ++line_number) {
    const std::size_t end = std::min(input.find('\n', pos), input.size());
    const std::string_view line = input.substr(pos, end - pos);
    pos = end + 1;
    if (line_number == interrupt_at) {
      const std::optional<std::string> redirection =
          redirect ? std::optional<std::string>("Stop and say bye.") : std::nullopt;
      if (auto frame = jsonrpc_interrupt(dialogue, redirection)) check_frame(*frame);
    }
    read_chunk_notice(line);
    const DialogueStep step = drive_jsonrpc_dialogue(dialogue, line);
    check_step(step);
    check_state(dialogue);
    // The live turn closes the child's input on the end of the dialogue and reads no more of it.
    if (step.kind == DialogueStep::Kind::Finished) break;
  }
  check_state(dialogue);
  (void)dialogue_text_source(mechanism);
  (void)dialogue_usage_source(mechanism);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The recordings open with a line saying where they came from, which no tool printed.
  if (input.starts_with("# source:")) {
    const std::size_t end = input.find('\n');
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  }
  // The last byte picks the line an interrupt arrives before; past the last line, none does.
  const std::size_t interrupt_at = size == 0 ? 0 : data[size - 1] % 32;
  for (ControlMechanism mechanism :
       {ControlMechanism::AcpCancel, ControlMechanism::CodexAppServer}) {
    for (bool redirect : {false, true}) {
      run_dialogue(mechanism, input, interrupt_at, redirect, !redirect);
    }
  }
  return 0;
}
