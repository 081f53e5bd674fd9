#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/crypto/keyed_hash.hpp"
#include "base/json/json.hpp"
#include "base/json/json_writer.hpp"
#include "driver/domain/config/config_enums.hpp"
#include "driver/domain/turn/action_event.hpp"
#include "driver/domain/turn/action_event_log.hpp"

namespace bridlewick {

// The five output shapes the extractor recognises, by their label names.
inline constexpr std::string_view kDialectOpencodeParts = "opencode-parts";
inline constexpr std::string_view kDialectCursorToolCalls = "cursor-tool-calls";
inline constexpr std::string_view kDialectCodexItems = "codex-items";
inline constexpr std::string_view kDialectCodexAppServerItems = "codex-app-server-items";
inline constexpr std::string_view kDialectContentBlocks = "content-blocks";

// What one recognised shape yields before calls and results are paired.
struct EventFragment {
  std::optional<std::string> name;
  std::optional<std::string> output;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> dedupe_key;  // opencode text and reasoning parts: the part's id
  std::optional<base::Json> input;
  std::string_view kind;  // "tool_call", "tool_result", "message" or "reasoning"
  bool finished = true;
  std::optional<ToolCallStatus> status;
};

// The pairing state of one turn: fed every value of the turn in output order.
struct ExtractionContext {
  std::vector<EventFragment> pending;  // unfinished, in arrival order
  // The name of the latest emitted call of each id, and the dedupe keys already emitted: hashed,
  // so a turn of many events pairs each in constant time, with this process's key, since the ids
  // are the agent's own texts.
  std::unordered_map<std::string, std::string, base::KeyedTextHash> call_names;
  std::unordered_set<std::string, base::KeyedTextHash> seen_keys;
  std::uint64_t next_index = 0;
  std::optional<std::string_view> dialect;  // the first recognised; never changed after
};

// The events one value finishes. A value of no known shape changes nothing. A value handed over
// gives up its texts and inputs to the events instead of having them copied.
std::vector<ActionEvent> extract_tool_calls(ExtractionContext& context, const base::Json& value);
std::vector<ActionEvent> extract_tool_calls(ExtractionContext& context, base::Json&& value);

// Every event of a finished turn's output, the unfinished ones last, with the label
// "<format>:<dialect>"; none when no dialect was recognised.
struct CollectedEvents {
  ActionEventLog events;
  std::string source;
};
std::optional<CollectedEvents> collect_action_events(std::string_view stdout_text,
                                                     OutputFormat format);

// The end of a walk fed through `extract_tool_calls`: the still unfinished fragments appended
// to the events, and the label; none when no dialect was recognised.
std::optional<CollectedEvents> finish_action_events(ExtractionContext& context,
                                                    CollectedEvents events, OutputFormat format);

// The status a codex item reports, by its status word, error member or exit code.
std::optional<ToolCallStatus> codex_item_status(const base::Json& item);

// Whether an item type names one of codex's tool items.
bool is_tool_item_type(std::string_view type);

}  // namespace bridlewick
