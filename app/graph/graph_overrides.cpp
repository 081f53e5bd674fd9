// The overrides applied to a graph document before it is typed: `--set PATH=VALUE` and the
// background members named in the environment.
#include "app/graph/graph_overrides.hpp"

#include <charconv>

#include <fmt/format.h>

#include "app/graph/graph_typing.hpp"
#include "base/record/record_messages.hpp"
#include "base/text/utf8.hpp"
#include "base/yaml/yaml_reader.hpp"
#include "base/json/json.hpp"

namespace tessaloom {
namespace {

constexpr std::string_view kBackgroundVar = "TESSALOOM_BACKGROUND";

// Every dot splits and none can be escaped. The result has at least one segment, which `apply_one`
// relies on: "version" gives one, and "a..b" gives "a", "" and "b".
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (true) {
    const auto dot = path.find('.', start);
    if (dot == std::string_view::npos) {
      segments.emplace_back(path.substr(start));
      return segments;
    }
    segments.emplace_back(path.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decimal digits with an optional leading "+", within 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  // Only one "+" is dropped: "+5" gives 5, while "++5" fails on the digit check and "+" alone is
  // empty.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow ends here: 18446744073709551615 is the largest number taken, and one more gives
  // nothing.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The node decides how a segment is read: "0" is a key in an object but the first element of an
// array. An index equal to the size gives null, so a path cannot append to an array, and a scalar
// has nothing to step into.
const base::Json* step_into(const base::Json& value, const std::string& segment) {
  if (value.is_object()) {
    const auto found = value.find(segment);
    return found == value.end() ? nullptr : &*found;
  }
  if (value.is_array()) {
    const auto index = parse_unsigned(segment);
    if (!index || *index >= value.size()) return nullptr;
    return &value[static_cast<std::size_t>(*index)];
  }
  return nullptr;
}

// The cast only takes back the const added for this call; `value` came in as non-const, so writing
// through the result is allowed.
base::Json* step_into_mut(base::Json& value, const std::string& segment) {
  return const_cast<base::Json*>(step_into(std::as_const(value), segment));
}

// Walks as far as the segments address something; returns the node reached and how many
// segments were walked.
std::pair<base::Json*, std::size_t> walk_partial(base::Json& root,
                                                 std::span<const std::string> segments) {
  base::Json* node = &root;
  std::size_t walked = 0;
  for (const auto& segment : segments) {
    base::Json* next = step_into_mut(*node, segment);
    // Leaves `node` at the last one found instead of null, so the caller can add the missing key
    // there.
    if (next == nullptr) break;
    node = next;
    ++walked;
  }
  return {node, walked};
}

// Asks the schema by typing the whole document and drops the reason for a refusal. `apply_one`
// learns this way whether a field exists and whether a value fits it.
bool types_as_graph(const base::Json& document) {
  return parse_graph_config(document).has_value();
}

// Places `value` under `key` of `mapping`: in its place when the key is there, else at the end.
void put_key(base::Json& mapping, const std::string& key, base::Json value) {
  mapping[key] = std::move(value);
}

// Works on a copy and assigns `document` only on success, so a refused override leaves it
// unchanged. A leaf that already has a value decides by its JSON kind how the text is read; for an
// absent or null leaf, values are tried until the graph types.
AppResult<void> apply_one(base::Json& document, const SetOverride& override) {
  const std::string& path = override.path;
  base::Json working = document;
  const std::vector<std::string> segments = split_path(path);
  const std::span<const std::string> parents(segments.data(), segments.size() - 1);
  const std::string& leaf = segments.back();
  const auto no_such = [&](std::string_view segment) {
    return config_error(fmt::format("--set {}=…: this graph has no {}", path, segment));
  };

  auto [reached, walked] = walk_partial(working, parents);
  // Adds the missing parents one at a time. For `env.MODE=fast` without an `env`, `walked` is 0
  // and the first round puts an empty `env` mapping on the root. Each new mapping must type while
  // still empty, else its name is refused.
  if (walked < parents.size()) {
    if (auto typed = check_absent_field(working, path); !typed) return typed;
    for (std::size_t i = walked; i < parents.size(); ++i) {
      if (!reached->is_object()) return std::unexpected(no_such(parents[i]));
      base::Json candidate = working;
      base::Json* target = walk_partial(candidate, parents.first(i)).first;
      put_key(*target, parents[i], base::Json::object());
      if (!types_as_graph(candidate)) return std::unexpected(no_such(parents[i]));
      working = std::move(candidate);
      // `reached` pointed into the document just replaced, so it is looked up again, now including
      // the parent that was added.
      reached = walk_partial(working, parents.first(i + 1)).first;
    }
  }
  // An array index works as a parent but not as the leaf: `judge.0.label` can be reached, while a
  // path ending in `judge.0` is refused.
  if (!reached->is_object()) return std::unexpected(no_such(leaf));

  const auto existing = reached->find(leaf);
  // A leaf written as null means the same as an absent one, so it is filled like one.
  if (existing != reached->end() && !existing->is_null()) {
    base::Json& old = *existing;
    // Only the exact words count: "True" or "yes" is refused.
    if (old.is_boolean()) {
      if (override.value != "true" && override.value != "false") {
        return std::unexpected(config_error(fmt::format("--set {}={}: not a boolean", path,
                                                        base::quote_debug_text(override.value))));
      }
      old = override.value == "true";
    } else if (old.is_number()) {
      // Takes unsigned whole numbers only, so "-1" and "1.5" are refused even where the old value
      // was negative or a fraction.
      const auto number = parse_unsigned(override.value);
      if (!number) {
        return std::unexpected(config_error(fmt::format("--set {}={}: not a number", path,
                                                        base::quote_debug_text(override.value))));
      }
      old = *number;
    } else {
      old = override.value;
    }
    // The document is not typed again here; `read_graph` does that once all overrides are in.
    document = std::move(working);
    return {};
  }

  if (auto typed = check_absent_field(working, path); !typed) return typed;
  // Tries the YAML reading first and the raw text second. For the value 5, a field that takes a
  // number gets the number; one that takes only text refuses it and then gets "5".
  std::vector<base::Json> candidates;
  if (auto parsed = base::read_yaml_value(override.value)) {
    const bool same_text =
        parsed->is_string() && parsed->get_ref<const std::string&>() == override.value;
    // A null would count as absent again, so the text "null" is tried only as a string. A reading
    // equal to the raw text is skipped because the same graph would be typed twice. Text that is
    // not valid YAML is no error; it is tried as it stands.
    if (!parsed->is_null() && !same_text) candidates.push_back(std::move(*parsed));
  }
  candidates.emplace_back(override.value);
  for (auto& value : candidates) {
    // Each try starts from a fresh copy, so a refused value leaves nothing behind for the next
    // one.
    base::Json candidate = working;
    base::Json* parent = walk_partial(candidate, parents).first;
    put_key(*parent, leaf, std::move(value));
    if (types_as_graph(candidate)) {
      document = std::move(candidate);
      return {};
    }
  }
  // The graph typed without this leaf, so the leaf is the cause; `types_as_graph` does not tell an
  // unknown field from a bad value, hence both are named.
  return std::unexpected(config_error(fmt::format(
      "--set {}={}: the schema has no field at this path, or the value does not parse as that "
      "field's type",
      path, base::quote_debug_text(override.value))));
}

bool is_label_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}

}  // namespace

// Splits at the first `=`, so "a.b=x=y" gives the path "a.b" and the value "x=y"; the value may be
// empty. Whether the path exists is found out only when the override is applied.
AppResult<SetOverride> parse_set_override(std::string_view text) {
  const auto eq = text.find('=');
  if (eq == std::string_view::npos) {
    return std::unexpected(config_error(
        fmt::format("--set {}: expected PATH=VALUE, as in members.worker.agent.model=NAME",
                    base::quote_debug_text(text))));
  }
  if (eq == 0) {
    return std::unexpected(config_error(
        fmt::format("--set {}: the path before `=` is empty", base::quote_debug_text(text))));
  }
  return SetOverride{std::string(text.substr(0, eq)), std::string(text.substr(eq + 1))};
}

AppResult<LabelOverride> parse_label_override(std::string_view text) {
  const auto eq = text.find('=');
  if (eq == std::string_view::npos) {
    return std::unexpected(
        config_error(fmt::format("--label {}: expected k=v", base::quote_debug_text(text))));
  }
  const std::string_view key = text.substr(0, eq);
  // Must start from the empty check: the loop does not run for "=v" and would leave the key
  // accepted.
  bool key_ok = !key.empty();
  for (const char c : key) key_ok = key_ok && is_label_key_char(c);
  if (!key_ok) {
    return std::unexpected(config_error(
        fmt::format("--label {}: a label key is letters, digits, underscores, and dots",
                    base::quote_debug_text(text))));
  }
  if (key == "run_id" || key == "member" || key == "persona") {
    return std::unexpected(config_error(fmt::format(
        "--label {}: {} is a reserved label this run stamps itself; pick another name so a "
        "consumer can tell the two apart",
        base::quote_debug_text(text), base::quote_debug_text(key))));
  }
  return LabelOverride{std::string(key), std::string(text.substr(eq + 1))};
}

// Each override sees the result of those before it, so the last one for a path wins. On a failure
// the earlier ones stay in `document`.
AppResult<void> apply_set_overrides(base::Json& document, std::span<const SetOverride> overrides) {
  for (const auto& override : overrides) {
    if (auto applied = apply_one(document, override); !applied) return applied;
  }
  return {};
}

// The result points into `value`. No segments give `value` itself, and a node written as null is
// found, unlike a missing one.
const base::Json* walk_value_path(const base::Json& value, std::span<const std::string> segments) {
  const base::Json* node = &value;
  for (const auto& segment : segments) {
    node = step_into(*node, segment);
    if (node == nullptr) return nullptr;
  }
  return node;
}

// Tests the whole document; `path` serves the message only. Without this check, a graph that is
// already wrong would fail with each value tried, and the override would be blamed.
AppResult<void> check_absent_field(const base::Json& document, std::string_view path) {
  auto typed = parse_graph_config(document);
  if (!typed) {
    return std::unexpected(config_error(fmt::format(
        "--set {}=…: the graph must satisfy the schema before an absent field can be populated: "
        "{}",
        path, typed.error())));
  }
  return {};
}

AppResult<void> resolve_background_members(base::Json& document, const EnvSnapshot& env) {
  const auto value = env.get(kBackgroundVar);
  if (!value) return {};
  std::vector<std::string> names;
  std::string_view rest = *value;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view piece = base::trim_white_space(rest.substr(0, comma));
    // Empty pieces are skipped, so " api,,web " names `api` and `web`.
    if (!piece.empty()) names.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // The document is not typed yet, so `members` may be missing or no mapping; then any name given
  // is refused below.
  const base::Json* members = nullptr;
  if (document.is_object()) {
    const auto found = document.find("members");
    if (found != document.end() && found->is_object()) members = &*found;
  }
  std::vector<SetOverride> overrides;
  // All names are checked before any override is applied, so an unknown one leaves the document
  // unchanged.
  for (const auto& name : names) {
    if (members == nullptr || !members->contains(name)) {
      return std::unexpected(
          config_error(fmt::format("{} names {}, which this graph has no member called",
                                   kBackgroundVar, base::quote_debug_text(name))));
    }
    overrides.push_back(SetOverride{fmt::format("members.{}.background", name), "true"});
  }
  if (auto applied = apply_set_overrides(document, overrides); !applied) {
    // The inner message speaks of `--set`, so the variable is put in front to show where the
    // override came from.
    return std::unexpected(
        config_error(fmt::format("{}: {}", kBackgroundVar, fmt_app_error(applied.error()))));
  }
  return {};
}

}  // namespace tessaloom
