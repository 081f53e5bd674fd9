// What a pre-tool hook looks like inside each harness's own files: the entry shapes, the JSON
// merge that keeps whatever a user already has, and the text of the JavaScript plug-in shim.
#include "driver/domain/adapters/hooks/hook_entries.hpp"

#include <vector>

#include "base/json/compact_object.hpp"
#include "base/json/json.hpp"
#include "base/json/json_writer.hpp"
#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"

namespace bridlewick {

using base::Json;

std::string hook_name(const HookSpec& spec) {
  return spec.name.value_or("bridlewick");
}

namespace {

// Searching resumes after each match in the source text, so inserted text is not scanned again and
// a `to` that contains `from` cannot loop. `from` must not be empty, since `pos` would then stop
// advancing.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::string fill_name(std::string_view text, std::string_view name) {
  return replace_all(text, "{name}", name);
}

// Recurses where both sides are objects; when the kinds differ, the incoming value wins, null
// included. For example {"a":[1,2]} merged with {"a":[2,3],"b":1} gives {"a":[1,2,3],"b":1}.
// Merging the same incoming value a second time changes nothing.
Json merge_json_values(const Json& base_value, const Json& incoming) {
  if (base_value.is_object() && incoming.is_object()) {
    Json result = base_value;
    for (auto it = incoming.begin(); it != incoming.end(); ++it) {
      auto existing = result.find(it.key());
      if (existing != result.end()) {
        *existing = merge_json_values(*existing, it.value());
      } else {
        result[it.key()] = it.value();
      }
    }
    return result;
  }
  if (base_value.is_array() && incoming.is_array()) {
    Json result = base_value;
    // Each element is compared with the growing result, so repeats within `incoming` collapse too,
    // while repeats already in the base stay. An entry that differs in one field, such as its
    // timeout, counts as new and lands beside the old one.
    for (const Json& element : incoming) {
      bool present = false;
      for (const Json& held : result) {
        if (held == element) {
          present = true;
          break;
        }
      }
      if (!present) result.push_back(element);
    }
    return result;
  }
  return incoming;
}

Json nest_under_key_path(std::span<const std::string_view> key_path, Json value) {
  // Wraps from the innermost key outwards: for the path a, b the value becomes {"b": value} first,
  // then {"a": {"b": value}}.
  for (auto it = key_path.rbegin(); it != key_path.rend(); ++it) {
    Json wrapper = Json::object();
    wrapper[std::string(*it)] = std::move(value);
    value = std::move(wrapper);
  }
  return value;
}

Json spread_over_events(std::span<const std::string_view> names, const Json& value) {
  Json out = Json::object();
  for (std::string_view name : names) out[std::string(name)] = value;
  return out;
}

Json render_hook_entries(const HookSpec& spec, const HookEntryForm& form) {
  Json entry = Json::object();
  switch (form.shape) {
    // The matcher belongs to the outer group, the timeout to the inner command object, as in
    // {"matcher": ..., "hooks": [{"type": "command", "command": ..., "timeout": ...}]}.
    case HookEntryShape::Grouped: {
      Json inner = Json::object();
      inner["type"] = "command";
      inner["command"] = spec.command;
      if (spec.timeout && form.timeout_allowed) inner["timeout"] = *spec.timeout;
      if (spec.matcher) entry["matcher"] = *spec.matcher;
      entry["hooks"] = Json::array({std::move(inner)});
      break;
    }
    case HookEntryShape::Flat:
      if (spec.matcher) entry["matcher"] = *spec.matcher;
      entry["command"] = spec.command;
      if (spec.timeout) entry["timeout"] = *spec.timeout;
      break;
    // This shape carries the command alone; a matcher or timeout in the spec is dropped, as it is
    // for ShellCommands.
    case HookEntryShape::EventList:
      entry["command"] = spec.command;
      break;
    case HookEntryShape::ShellCommands:
      entry["type"] = "command";
      // The same text goes under both shell keys, so the command line has to work in either shell.
      entry["bash"] = spec.command;
      entry["powershell"] = spec.command;
      break;
  }
  return spread_over_events(form.events, Json::array({std::move(entry)}));
}

std::string export_identifier(std::string_view name) {
  std::string out;
  // Steps by UTF-8 sequence, not by byte, so a multi-byte character becomes one underscore: "é1"
  // gives "_1", "my-hook" gives "my_hook" and "2fa" gives "_2fa". Distinct names can collide:
  // "a-b" and "a_b" both give "a_b".
  for (std::size_t pos = 0; pos < name.size();) {
    const base::Utf8Step step = base::decode_utf8_at(name, pos);
    out.push_back(step.length == 1 && base::is_ascii_alnum(name[pos]) ? name[pos] : '_');
    pos += step.length;
  }
  if (out.empty() || base::is_ascii_digit(out[0])) out.insert(out.begin(), '_');
  return out;
}

// The words are views into `command` and must not outlive its text. Quotes have no meaning here:
// run "a b" splits into three words, with the quote marks kept.
std::vector<std::string_view> command_words(std::string_view command) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  std::size_t word_start = std::string_view::npos;
  // Closes the open word, if there is one; between words it does nothing, so leading blanks and
  // runs of blanks yield no empty words.
  auto flush = [&](std::size_t end) {
    if (word_start == std::string_view::npos) return;
    words.push_back(command.substr(word_start, end - word_start));
    word_start = std::string_view::npos;
  };
  while (pos < command.size()) {
    const base::Utf8Step step = base::decode_utf8_at(command, pos);
    if (step.valid && base::is_unicode_white_space(step.code_point)) {
      flush(pos);
    } else if (word_start == std::string_view::npos) {
      word_start = pos;
    }
    pos += step.length;
  }
  // A last word with no white space after it is still open here.
  flush(command.size());
  return words;
}

std::string argv_array_text(std::string_view command) {
  std::string out;
  base::append_json_list(out, command_words(command), [](std::string& into, std::string_view word) {
    base::append_json_string(into, word);
  });
  return out;
}

std::string render_js_shim(std::string_view shim_template, const HookSpec& spec) {
  const std::string name = hook_name(spec);
  // Each pass scans the result of the one before, so the order matters: a "{name}" inside the
  // command is filled too, because names go last, while an "{argv}" inside the name stays as
  // written.
  std::string text = replace_all(shim_template, "{export}", export_identifier(name));
  text = replace_all(text, "{argv}", argv_array_text(spec.command));
  return fill_name(text, name);
}

}  // namespace bridlewick
