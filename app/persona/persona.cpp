// Personas: the check of a persona document (its name, its bar and the keys it may set), which a
// run, `persona validate` and the shipped personas all go through.
#include "app/persona/persona.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/persona/persona_document.hpp"
#include "base/fs/os_error.hpp"
#include "base/json/json.hpp"
#include "base/text/quote.hpp"
#include "base/text/utf8.hpp"
#include "base/yaml/yaml_reader.hpp"
#include "judge/config/judge_config.hpp"

namespace tessaloom {

namespace {

using persona_detail::kind_name;

// A key turned down with its own explanation; `reason` is printed after the key's name, so it has
// to read on from "is not a persona key:".
struct RefusedKey {
  std::string_view key;
  std::string_view reason;
};

// These keys are looked up before the general test against `kPersonaKeys`, which would also turn
// them down but only as unknown. When a document holds several of them, the first in this order is
// the one reported.
constexpr std::array<RefusedKey, 4> kRefusedKeys{{
    {"provider",
     "the member's own `agent:` and `judge:` in the graph decide its provider — the judges of a "
     "panel reach vantorel only from the graph's list"},
    {"session", "the run names the session, and every member of it shares one"},
    {"task", "the task comes from the member's own `task:`, or from the run's `--task`"},
    {"skill",
     "a relative skill path is resolved against the directory of the config naming it, which for "
     "a member is its base config — so name it there"},
}};

// The keys a persona may hold, in the order its reference lists them.
constexpr std::array<std::string_view, 5> kPersonaKeys{"name", "system_prompt", "user", "evals",
                                                       "assessment"};

// Builds the refusal of an `agent` key from what that key holds: `instructions` and `name` each
// add a hint, and both together are joined with ", and " into one sentence.
std::string agent_message(const base::Json& agent) {
  std::vector<std::string_view> hints;
  if (agent.is_object() && agent.contains("instructions")) {
    hints.push_back(
        "write `agent.instructions` as the top-level `system_prompt`, which is vantorel's own "
        "field for it");
  }
  if (agent.is_object() && agent.contains("name")) {
    hints.push_back(
        "write `agent.name` as the top-level `name`, which stays this program's own key: it "
        "labels the member's events");
  }
  // Reached when `agent` is not a mapping, as in `agent: coder`, or holds neither key, so the
  // message still says where the role goes.
  if (hints.empty()) {
    hints.push_back(
        "write the role as the top-level `system_prompt`, which is vantorel's own field for it");
  }
  return fmt::format(
      "`agent` is not a persona key: a persona is a vantorel config fragment, and vantorel has no "
      "`agent` field. To migrate this file, {}. {}",
      fmt::join(hints, ", and "), persona_detail::kNoAliasTail);
}

}  // namespace

// Works by taking away: keys that are this program's own are read and erased from the parsed
// document, and what remains becomes the fragment. The first fault found ends the check, and each
// message starts with `label`.
AppResult<CheckedPersona> check_persona(std::string_view text, std::string_view label) {
  const auto fail = [&](std::string message) {
    return std::unexpected(AppError::config(fmt::format("{}: {}", label, message)));
  };
  auto document = base::read_yaml_value(text);
  if (!document) return fail(document.error().text());
  // A document that reads as null counts as an empty mapping, so it passes with no name, an absent
  // bar and an empty fragment.
  base::Json persona = document->is_null() ? base::Json::object() : std::move(*document);
  if (!persona.is_object()) {
    return fail(fmt::format("a persona must be a mapping, got {}", kind_name(persona)));
  }
  if (const auto agent = persona.find("agent"); agent != persona.end()) {
    return fail(agent_message(*agent));
  }
  for (const auto& refused : kRefusedKeys) {
    if (persona.contains(refused.key)) {
      return fail(fmt::format("`{}` is not a persona key: {}", refused.key, refused.reason));
    }
  }
  // Checked here rather than left to the configuration's reader, whose list of keys would name
  // the ones a persona refuses and leave out its own `name`.
  for (const auto& [key, value] : persona.items()) {
    if (std::find(kPersonaKeys.begin(), kPersonaKeys.end(), key) == kPersonaKeys.end()) {
      return fail(fmt::format("unknown persona key {}: a persona holds `{}`", base::quote_text(key),
                              fmt::join(kPersonaKeys, "`, `")));
    }
  }

  CheckedPersona checked;
  if (const auto name = persona.find("name"); name != persona.end()) {
    // Copied, not referenced, because the erase on the next line destroys the element. The erase
    // comes before the configuration is read, so neither that reader nor the fragment sees `name`.
    const base::Json value = *name;
    persona.erase(name);
    if (value.is_string()) {
      const auto& text_name = value.get_ref<const std::string&>();
      if (!is_valid_persona_name(text_name)) return fail(invalid_persona_name_message(text_name));
      checked.name = text_name;
    } else if (!value.is_null()) {
      return fail(fmt::format("`name` must be a string, got {}", kind_name(value)));
    }
  }

  bool replaces_base = false;
  // Looked up only after `name` is erased, as an erase can invalidate iterators into the mapping;
  // `persona` itself must not lose or gain keys while `user` is in use.
  const auto user = persona.find("user");
  const bool user_is_mapping = user != persona.end() && user->is_object();
  if (user_is_mapping) {
    if (const auto flag = user->find("done_when_replaces_base"); flag != user->end()) {
      const base::Json value = *flag;
      user->erase(flag);
      if (value.is_boolean()) {
        replaces_base = value.get<bool>();
      } else if (!value.is_null()) {
        return fail(fmt::format("`user.done_when_replaces_base` must be true or false, got {}",
                                kind_name(value)));
      }
    }
  }

  // Only the error is used; the typed result is dropped. This runs after this program's own keys
  // are gone but while `done_when` is still in place, so the reader sees that value too.
  if (auto typed = vantorel::deserialize_judge_config(persona); !typed) {
    return fail(fmt::format("a persona is a vantorel config fragment, and this one is not: {}",
                            typed.error()));
  }

  std::string bar;
  if (user_is_mapping) {
    if (const auto done = user->find("done_when"); done != user->end()) {
      // A `done_when` of only white space trims to nothing and counts as not given. The trimmed
      // text is copied within this same statement, before the temporary string it may view is
      // gone.
      if (done->is_string()) bar = std::string(base::trim_white_space(done->get<std::string>()));
      user->erase(done);
    }
  }
  // With `done_when: " tests pass "`, the flag set gives Replace{"tests pass"} and the flag unset
  // gives Combine{"tests pass"}. Without a bar, the flag is refused and its absence gives Absent.
  if (replaces_base) {
    if (bar.empty()) {
      return fail(
          "user.done_when_replaces_base names nothing to replace the base's bar with: give this "
          "persona its own user.done_when, or drop the key");
    }
    checked.done_when = done_when::Replace{std::move(bar)};
  } else if (bar.empty()) {
    checked.done_when = done_when::Absent{};
  } else {
    checked.done_when = done_when::Combine{std::move(bar)};
  }
  // The bar is no longer in the fragment, so a caller has to take it from `done_when`. A `user`
  // mapping emptied by the erasures stays as an empty mapping.
  checked.fragment = std::move(persona);
  return checked;
}

AppError persona_read_error(const std::filesystem::path& path, std::string_view error_text) {
  return AppError::config(fmt::format("cannot read {}: {}", base::path_text(path), error_text));
}

namespace {

bool is_lower_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Only the first character is barred from being a hyphen: "a-" and "a--b" pass, "-a" does not.
bool is_valid_segment(std::string_view segment) {
  if (segment.empty() || !is_lower_or_digit(segment.front())) return false;
  for (const char c : segment) {
    if (!is_lower_or_digit(c) && c != '-') return false;
  }
  return true;
}

}  // namespace

// Walks the name from slash to slash. For "a/b" it checks "a", moves `start` to 2 and checks "b".
// For "a/" the second segment is empty, so leading, trailing and doubled slashes are all refused.
bool is_valid_persona_name(std::string_view name) {
  if (name.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    const std::string_view segment = name.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!is_valid_segment(segment)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string invalid_persona_name_message(std::string_view name) {
  return fmt::format(
      "invalid persona name {}: use slash-separated segments of lowercase letters, digits, and "
      "hyphens",
      base::quote_text(name));
}

}  // namespace tessaloom
