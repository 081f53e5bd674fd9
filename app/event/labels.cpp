// The labels every event carries (run, member, persona and the user's extras), in their fixed
// order, with the checks on `--label` values.
#include "app/event/labels.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "base/json/json_writer.hpp"
#include "base/error/try.hpp"

namespace tessaloom {
namespace {

// Turns a set of labels into a JSON object and back, with two writers that must agree: one builds
// a value in memory, the other appends text straight to a string. Both take the named labels in
// the order of this table, then the extra entries in their stored order, and both let an extra
// entry override a named label that is set. Reading sends named keys to their typed fields and the
// rest through `set_extra`. The key names are spelled out again in each of these functions, so a
// new named label has to be added in all of them.
constexpr std::array<std::string_view, 6> kNamedLabels{"run_id", "round",  "node",
                                                       "step",   "member", "persona"};

// The named labels that are present, as key and JSON value, in their order.
std::vector<std::pair<std::string_view, base::Json>> named_entries(const Labels& labels) {
  // The values are already JSON because `round` is a number while the other five labels are
  // strings.
  std::vector<std::pair<std::string_view, base::Json>> entries;
  if (labels.run_id) entries.emplace_back("run_id", *labels.run_id);
  if (labels.round) entries.emplace_back("round", *labels.round);
  if (labels.node) entries.emplace_back("node", *labels.node);
  if (labels.step) entries.emplace_back("step", *labels.step);
  if (labels.member) entries.emplace_back("member", *labels.member);
  if (labels.persona) entries.emplace_back("persona", *labels.persona);
  return entries;
}

std::expected<std::optional<std::string>, std::string> read_text(const base::Json& value,
                                                                 std::string_view key) {
  // `{"node": null}` reads the same as an object with no `node` key.
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) return std::unexpected(fmt::format("`{}` is not a string", key));
  return value.get<std::string>();
}

}  // namespace

// The search before the append is what keeps keys unique. A key pushed twice straight into `extra`
// would be written twice by `write_labels_json`.
void Labels::set_extra(std::string key, base::Json value) {
  for (auto& [k, v] : extra) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  extra.emplace_back(std::move(key), std::move(value));
}

void Labels::remove_extra(std::string_view key) {
  std::erase_if(extra, [&](const auto& entry) { return entry.first == key; });
}

// Null when the key is absent. The pointer leads into the stored entry, so it must not be kept
// past a change to `extra`.
const base::Json* Labels::find_extra(std::string_view key) const {
  for (const auto& [k, v] : extra) {
    if (k == key) return &v.get();
  }
  return nullptr;
}

bool is_named_label(std::string_view key) {
  return std::find(kNamedLabels.begin(), kNamedLabels.end(), key) != kNamedLabels.end();
}

base::Json labels_to_value(const Labels& labels) {
  base::Json out = base::Json::object();
  for (auto& [key, value] : named_entries(labels)) out[std::string(key)] = std::move(value);
  // Assigning by key after the named labels is what makes an extra entry win: with `node` set to
  // "a" and an extra `node` of 5, the object holds 5.
  for (const auto& [key, value] : labels.extra) out[key] = value;
  return out;
}

std::expected<Labels, std::string> labels_from_value(const base::Json& value) {
  if (!value.is_object()) return std::unexpected("labels are not an object");
  Labels labels;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    const base::Json& v = it.value();
    // Stays null for `round` and for extra keys, so it also serves as the test for the five string
    // labels.
    std::optional<std::string>* text_field = nullptr;
    if (key == "run_id")
      text_field = &labels.run_id;
    else if (key == "node")
      text_field = &labels.node;
    else if (key == "step")
      text_field = &labels.step;
    else if (key == "member")
      text_field = &labels.member;
    else if (key == "persona")
      text_field = &labels.persona;
    if (text_field != nullptr) {
      auto text = BASE_TRY(read_text(v, key));
      *text_field = std::move(text);
    } else if (key == "round") {
      if (v.is_null()) {
        labels.round.reset();
      } else if (v.is_number_unsigned()) {
        // The same number may be stored as unsigned or signed, so both are tried: 3 passes either
        // way, while -1 and 2.5 are refused.
        labels.round = v.get<std::uint64_t>();
      } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
        labels.round = static_cast<std::uint64_t>(v.get<std::int64_t>());
      } else {
        return std::unexpected("`round` is not a non-negative integer");
      }
    } else {
      labels.set_extra(key, v);
    }
  }
  return labels;
}

void write_labels_json(std::string& out, const Labels& labels) {
  // Extra entries named like a present named label take that label's place, so the object never
  // holds a key twice.
  const auto overridden = [&](std::string_view key) { return labels.find_extra(key); };
  out.push_back('{');
  bool first = true;
  // The comma goes before each key but the first, so absent labels leave no stray separators.
  const auto key_start = [&](std::string_view key) {
    if (!first) out.push_back(',');
    first = false;
    base::append_json_string(out, key);
    out.push_back(':');
  };
  const auto text_label = [&](std::string_view key, const std::optional<std::string>& value) {
    if (!value) return;
    key_start(key);
    if (const auto* extra = overridden(key)) {
      base::append_compact_json(out, *extra);
    } else {
      base::append_json_string(out, *value);
    }
  };
  text_label("run_id", labels.run_id);
  if (labels.round) {
    key_start("round");
    if (const auto* extra = overridden("round")) {
      base::append_compact_json(out, *extra);
    } else {
      fmt::format_to(std::back_inserter(out), "{}", *labels.round);
    }
  }
  text_label("node", labels.node);
  text_label("step", labels.step);
  text_label("member", labels.member);
  text_label("persona", labels.persona);
  const auto named_present = [&](std::string_view key) {
    if (key == "run_id") return labels.run_id.has_value();
    if (key == "round") return labels.round.has_value();
    if (key == "node") return labels.node.has_value();
    if (key == "step") return labels.step.has_value();
    if (key == "member") return labels.member.has_value();
    if (key == "persona") return labels.persona.has_value();
    return false;
  };
  for (const auto& [key, value] : labels.extra) {
    // An extra `step` is skipped only when `labels.step` is set, since its value was then written
    // above. With `labels.step` unset it is written here like any other extra entry.
    if (named_present(key)) continue;
    key_start(key);
    base::append_compact_json(out, value);
  }
  out.push_back('}');
}

}  // namespace tessaloom
