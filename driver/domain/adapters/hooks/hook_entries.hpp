#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_fwd.hpp"
#include "driver/domain/harness/harness_descriptor.hpp"

namespace bridlewick {

// The pre-tool hook to install: the gate command line the harness runs, and what the entry
// forms may carry beside it.
struct HookSpec {
  std::string command;
  std::optional<std::string> matcher;
  std::optional<std::uint64_t> timeout;  // whole seconds
  std::optional<std::string> name;       // "bridlewick" when absent
  std::optional<std::string> description;
};

// The hook's name, or "bridlewick".
std::string hook_name(const HookSpec& spec);

// Every "{name}" of the template replaced by the name.
std::string fill_name(std::string_view text, std::string_view name);

// Objects merged key by key (new keys appended, existing ones keep their place), arrays as a
// union by deep equality, anything else replaced by the incoming value.
base::Json merge_json_values(const base::Json& base_value, const base::Json& incoming);

// {k1: {k2: ... {kn: value}}}; the value itself for an empty key path.
base::Json nest_under_key_path(std::span<const std::string_view> key_path, base::Json value);

// An object mapping each name, in order, to its own copy of the value.
base::Json spread_over_events(std::span<const std::string_view> names, const base::Json& value);

// The event-name -> entry-list object that the harness's entry form expects for this hook.
base::Json render_hook_entries(const HookSpec& spec, const HookEntryForm& form);

// The name as a JavaScript identifier: letters and digits kept, anything else "_", and a
// leading "_" when the result is empty or starts with a digit.
std::string export_identifier(std::string_view name);

// The words of a command: its text split at runs of Unicode white space.
std::vector<std::string_view> command_words(std::string_view command);

// The command split at runs of Unicode white space, as a compact JSON array of strings.
std::string argv_array_text(std::string_view command);

// The plug-in shim text: "{export}", then "{argv}", then "{name}" filled in.
std::string render_js_shim(std::string_view shim_template, const HookSpec& spec);

}  // namespace bridlewick
