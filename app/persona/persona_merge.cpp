// Laying a checked persona over a judge base configuration: which keys replace, which combine,
// and the merged mapping.
#include <fmt/format.h>

#include "judge/config/judge_config.hpp"
#include "app/persona/persona.hpp"
#include "app/persona/persona_document.hpp"
#include "base/text/utf8.hpp"
#include "base/yaml/yaml_reader.hpp"
#include "base/json/json.hpp"

namespace tessaloom {
namespace {

using persona_detail::kind_name;

// The base's own bar, to combine with a persona's.
std::string combined_bar(const std::optional<std::string>& base_bar, const std::string& persona) {
  // The view points into the caller's `base_bar`, which outlives the formatting below. An absent
  // bar becomes an empty view, so absent and blank bars take the same path.
  const std::string_view base_text =
      base_bar ? base::trim_white_space(*base_bar) : std::string_view{};
  // With nothing to combine, the persona's bar stands alone, without the numbered frame. Otherwise
  // "tests pass" and "docs updated" become "Both of these must hold:", then "1. tests pass" and
  // "2. docs updated" as separate paragraphs.
  if (base_text.empty()) return persona;
  return fmt::format("Both of these must hold:\n\n1. {}\n\n2. {}", base_text, persona);
}

}  // namespace

AppResult<base::Json> merge_persona(std::string_view base_text, std::string_view label,
                                    const CheckedPersona& persona) {
  const auto fail = [&](std::string message) {
    return std::unexpected(AppError::config(fmt::format("{}: {}", label, message)));
  };
  auto document = base::read_yaml_value(base_text);
  if (!document) return fail(document.error().text());
  // An empty base document reads as null and counts as a mapping without keys, so a persona can be
  // laid over it.
  base::Json merged = document->is_null() ? base::Json::object() : std::move(*document);
  if (!merged.is_object()) return fail("a vantorel base config must be a mapping");
  if (merged.contains("agent")) {
    return fail(fmt::format(
        "`agent` is not a vantorel field: a base config is a vantorel config, so write its shared "
        "preamble as the top-level `system_prompt`. {}",
        persona_detail::kNoAliasTail));
  }
  // A member's task never comes from its base configuration.
  merged.erase("task");

  // Copied out because `merged` is overwritten further down, while the joined prompt still needs
  // the base's text. A null prompt counts as absent.
  std::optional<std::string> base_prompt;
  if (const auto prompt = merged.find("system_prompt"); prompt != merged.end()) {
    if (prompt->is_string()) {
      base_prompt = prompt->get<std::string>();
    } else if (!prompt->is_null()) {
      return fail(fmt::format("`system_prompt` must be a string, got {}", kind_name(*prompt)));
    }
  }
  std::optional<std::string> base_bar;
  if (const auto user = merged.find("user"); user != merged.end() && !user->is_null()) {
    if (!user->is_object()) {
      return fail(fmt::format("`user` must be a mapping, got {}", kind_name(*user)));
    }
    if (const auto done = user->find("done_when"); done != user->end()) {
      if (done->is_string()) {
        base_bar = done->get<std::string>();
      } else if (!done->is_null()) {
        return fail(fmt::format("`user.done_when` must be a string, got {}", kind_name(*done)));
      }
    }
  }
  // The typed result is dropped, as the call serves as a check. It runs before the persona is laid
  // over, so its message concerns the base alone.
  if (auto typed = vantorel::deserialize_judge_config(merged); !typed) {
    return fail(
        fmt::format("a base config is a vantorel config, and this one is not: {}", typed.error()));
  }

  const base::Json& fragment = persona.fragment;
  // These are views into `base_prompt` and `persona_prompt`, so both strings must live until the
  // join. The base's part comes first.
  std::vector<std::string_view> parts;
  if (base_prompt && !base::is_blank(*base_prompt)) {
    parts.push_back(persona_detail::trim_end(*base_prompt));
  }
  std::string persona_prompt;
  if (const auto prompt = fragment.find("system_prompt");
      prompt != fragment.end() && prompt->is_string()) {
    persona_prompt = std::string(base::trim_white_space(prompt->get<std::string>()));
    if (!persona_prompt.empty()) parts.push_back(persona_prompt);
  }
  // "Be fair.\n" and "You plan.\n" join as "Be fair.", a blank line, "You plan.". If both prompts
  // are blank or absent, the base's key stays as it was.
  if (!parts.empty()) {
    std::string joined(parts.front());
    if (parts.size() > 1) {
      joined += "\n\n";
      joined += parts[1];
    }
    merged["system_prompt"] = std::move(joined);
  }

  // The bar is applied inside this block too, so it reaches the result only when the fragment has
  // a `user` mapping.
  if (const auto user = fragment.find("user"); user != fragment.end() && user->is_object()) {
    if (!merged.contains("user") || merged["user"].is_null()) {
      merged["user"] = base::Json::object();
    }
    base::Json& base_user = merged["user"];
    // Keys the persona does not name keep the base's value. A key it does name is replaced whole,
    // nested content included.
    for (const auto& [key, value] : user->items()) base_user[key] = value;
    // `Absent` matches neither branch, which leaves the base's own `done_when` in place.
    std::visit(
        [&](const auto& rule) {
          using Rule = std::decay_t<decltype(rule)>;
          if constexpr (std::is_same_v<Rule, done_when::Replace>) {
            base_user["done_when"] = rule.text;
          } else if constexpr (std::is_same_v<Rule, done_when::Combine>) {
            base_user["done_when"] = combined_bar(base_bar, rule.text);
          }
        },
        persona.done_when);
  }

  for (const auto& [key, value] : fragment.items()) {
    // Both keys were merged above; copying them here would overwrite the joined prompt and the
    // base's remaining `user` keys.
    if (key == "user" || key == "system_prompt") continue;
    merged[key] = value;
  }
  return merged;
}

}  // namespace tessaloom
