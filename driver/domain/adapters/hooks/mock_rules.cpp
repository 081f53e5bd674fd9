// The mock-rules document: its strict records and the validation that reports a broken rule
// once, by number, before any harness hook could trip over it. Regular expressions are compiled
// with RE2 only to prove them valid; the gate command does the matching.
#include "driver/domain/adapters/hooks/mock_rules.hpp"

#include <re2/re2.h>

#include <fmt/format.h>
#include <array>

#include "base/json/json_reader.hpp"
#include "base/record/record_messages.hpp"
#include "base/record/record_reader.hpp"
#include "base/record/value_readers.hpp"
#include "base/text/text_position.hpp"

namespace bridlewick {

namespace {

using base::FieldSpec;
using base::into;
using base::Presence;
using base::RecordResult;
using base::RecordSpec;
using base::ValueRef;

constexpr auto read_opt_text = base::read_optional<base::read_text>;

// All three tests are optional to the reader; validate_rule then demands at least one, where the
// message can name the rule and the member.
constexpr FieldSpec<StringPredicate> kPredicateFields[] = {
    {"equals", Presence::optional, into<&StringPredicate::equals, read_opt_text>},
    {"contains", Presence::optional, into<&StringPredicate::contains, read_opt_text>},
    {"regex", Presence::optional, into<&StringPredicate::regex, read_opt_text>},
};
constexpr RecordSpec<StringPredicate> kPredicateSpec{"struct StringPredicate", kPredicateFields};

// A null `input` reads as no tests at all. `index` must advance together with the iterator,
// because child() finds a member by position. emplace would keep the first of two equal names, but
// load_mock_rules has duplicate keys refused during parsing.
RecordResult<std::map<std::string, StringPredicate>> read_input_tests(const ValueRef& v) {
  std::map<std::string, StringPredicate> tests;
  if (v.json().is_null()) return tests;
  if (!v.json().is_object()) return std::unexpected(v.type_error("a map"));
  std::size_t index = 0;
  for (auto it = v.json().begin(); it != v.json().end(); ++it, ++index) {
    auto predicate = BASE_TRY(base::read_record(v.child(index), kPredicateSpec));
    tests.emplace(it.key(), std::move(predicate));
  }
  return tests;
}

constexpr FieldSpec<MatchSpec> kMatchFields[] = {
    {"tool", Presence::optional, into<&MatchSpec::tool, read_opt_text>},
    {"tool_regex", Presence::optional, into<&MatchSpec::tool_regex, read_opt_text>},
    {"event_contains", Presence::optional, into<&MatchSpec::event_contains, read_opt_text>},
    {"event_regex", Presence::optional, into<&MatchSpec::event_regex, read_opt_text>},
    {"input", Presence::optional, into<&MatchSpec::input, read_input_tests>},
};
constexpr RecordSpec<MatchSpec> kMatchSpec{"struct MatchSpec", kMatchFields};

constexpr FieldSpec<mock_action::Deny> kDenyFields[] = {
    {"message", Presence::required, into<&mock_action::Deny::message, base::read_text>},
};
// `input` accepts any JSON value at this stage; validate_rule refuses everything but an object.
constexpr FieldSpec<mock_action::Rewrite> kRewriteFields[] = {
    {"input", Presence::required, into<&mock_action::Rewrite::input, base::read_any>},
    {"message", Presence::optional, into<&mock_action::Rewrite::message, read_opt_text>},
};
// Leaving out `exit_code` keeps the struct's default of 0.
constexpr FieldSpec<mock_action::Stub> kStubFields[] = {
    {"output", Presence::required, into<&mock_action::Stub::output, base::read_text>},
    {"exit_code", Presence::optional, into<&mock_action::Stub::exit_code, base::read_i32>},
};
constexpr RecordSpec<mock_action::Deny> kDenySpec{"struct variant Action::deny", kDenyFields};
constexpr RecordSpec<mock_action::Rewrite> kRewriteSpec{"struct variant Action::rewrite",
                                                        kRewriteFields};
constexpr RecordSpec<mock_action::Stub> kStubSpec{"struct variant Action::stub", kStubFields};

// The order must match the alternatives of MockAction, since mock_action_word indexes this array
// with the variant's index: a Stub has index 2 and so reads "stub". A new action needs a place in
// the variant, here and in read_action.
constexpr std::array<std::string_view, 3> kActionWords = {"deny", "rewrite", "stub"};

// The externally tagged form: an object whose one member names the variant.
RecordResult<MockAction> read_action(const ValueRef& v) {
  if (!v.json().is_object()) return std::unexpected(v.type_error("enum Action"));
  // This check has to come before begin().key(), as an empty object has no first member. An object
  // holding both "deny" and "stub" is refused as having 2 members.
  if (v.json().size() != 1) {
    return std::unexpected(
        v.error(fmt::format("an action is an object with exactly one member, {} (found {} members)",
                            base::list_names(kActionWords), v.json().size())));
  }
  const std::string& word = v.json().begin().key();
  // With exactly one member, position 0 is the body that belongs to `word`.
  const ValueRef body = v.child(0);
  if (word == "deny") return MockAction(BASE_TRY(base::read_record(body, kDenySpec)));
  if (word == "rewrite") return MockAction(BASE_TRY(base::read_record(body, kRewriteSpec)));
  if (word == "stub") return MockAction(BASE_TRY(base::read_record(body, kStubSpec)));
  return std::unexpected(v.error(base::unknown_variant_message(word, kActionWords)));
}

// `match` must be present, yet every field inside it is optional, so "match": {} gets through the
// reader and is refused by validate_rule.
constexpr FieldSpec<MockRule> kRuleFields[] = {
    {"match", Presence::required, into<&MockRule::match, base::read_record_with<kMatchSpec>>},
    {"action", Presence::required, into<&MockRule::action, read_action>},
};
constexpr RecordSpec<MockRule> kRuleSpec{"struct MockRule", kRuleFields};

constexpr FieldSpec<MockRules> kRulesFields[] = {
    {"rules", Presence::required,
     into<&MockRules::rules, base::read_list<base::read_record_with<kRuleSpec>>>},
};
constexpr RecordSpec<MockRules> kRulesSpec{"struct MockRules", kRulesFields};

// RE2's own message when the pattern does not compile.
std::optional<std::string> regex_error(const std::string& pattern) {
  RE2::Options options;
  // RE2 logs a pattern it cannot compile unless told not to; here the message goes back to the
  // caller instead. RE2 has no lookaround or backreferences, so a pattern such as (?=x) is
  // reported as invalid.
  options.set_log_errors(false);
  RE2 compiled(pattern, options);
  if (compiled.ok()) return std::nullopt;
  return compiled.error();
}

// Returns the first problem found, so the order of the checks decides which message the user sees.
// Emptiness is tested before compiling, because an empty pattern is a valid regex and regex_error
// would let it pass.
std::optional<std::string> validate_rule(std::size_t number, const MockRule& rule) {
  const MatchSpec& m = rule.match;
  // Holds pointers into the rule, so nothing is copied. The regex check below picks entries 1 and
  // 3 by position, so reordering this table means changing those indexes as well.
  const std::pair<std::string_view, const std::optional<std::string>*> texts[] = {
      {"tool", &m.tool},
      {"tool_regex", &m.tool_regex},
      {"event_contains", &m.event_contains},
      {"event_regex", &m.event_regex}};
  for (const auto& [name, value] : texts) {
    if (*value && (*value)->empty()) {
      return fmt::format("rule {}: empty `match.{}` is not allowed (it would match everything)",
                         number, name);
    }
  }
  for (const auto& [name, value] : {texts[1], texts[3]}) {
    if (!*value) continue;
    if (auto error = regex_error(**value)) {
      return fmt::format("rule {}: invalid `match.{}` regex: {}", number, name, *error);
    }
  }
  // The map iterates in byte order of the member names, so with faults in both "url" and "path"
  // the one in "path" is reported, whatever their order in the file.
  for (const auto& [member, test] : m.input) {
    if (!test.equals && !test.contains && !test.regex) {
      return fmt::format("rule {}: `match.input.{}` needs one of `equals`/`contains`/`regex`",
                         number, member);
    }
    // An empty `equals` is allowed, since only an empty text equals it, whereas every text
    // contains the empty string.
    if ((test.contains && test.contains->empty()) || (test.regex && test.regex->empty())) {
      return fmt::format(
          "rule {}: empty `contains`/`regex` in `match.input.{}` is not allowed (it would match "
          "everything)",
          number, member);
    }
    if (test.regex) {
      if (auto error = regex_error(*test.regex)) {
        return fmt::format("rule {}: invalid `match.input.{}.regex` regex: {}", number, member,
                           *error);
      }
    }
  }
  // Empty texts and members without a test have been refused by now, so a rule that gets past this
  // point has at least one real condition.
  if (!m.tool && !m.tool_regex && !m.event_contains && !m.event_regex && m.input.empty()) {
    return fmt::format(
        "rule {}: `match` needs at least one of `tool`, `tool_regex`, `event_contains`, "
        "`event_regex`, or `input`",
        number);
  }
  // get_if gives null for a Deny or Stub, which skips the check. A rewrite with "input": [1] was
  // read without complaint and stops here.
  if (const auto* rewrite = std::get_if<mock_action::Rewrite>(&rule.action);
      rewrite && !rewrite->input.is_object()) {
    return fmt::format(
        "rule {}: `rewrite.input` must be a JSON object (the substituted tool arguments)", number);
  }
  return std::nullopt;
}

}  // namespace

std::string_view mock_action_word(const MockAction& action) {
  return kActionWords[action.index()];
}

// Works in three stages, each ending at its first problem: parse the text while keeping source
// positions, read the strict records, then validate rule by rule. Refusing duplicate keys in the
// first stage means a repeated `match` or input member is an error and does not silently replace
// or lose a test.
std::expected<MockRules, std::string> load_mock_rules(std::string_view text) {
  auto document =
      base::parse_json_with_source(text, base::JsonReadOptions{.refuse_duplicate_keys = true});
  if (!document) return std::unexpected(document.error().render());
  // The reader is handed the address of `document->source`, so `document` has to stay alive
  // through the read and the error handling below.
  auto rules = base::read_record(ValueRef(document->value, &document->source), kRulesSpec);
  if (!rules) {
    // A refusal without a place of its own points at the end of the document.
    const base::SourcePos at = rules.error().pos.value_or(document->source.pos);
    return std::unexpected(base::message_at(rules.error().message, at));
  }
  // Validation messages carry no source position, so the number is what locates the rule; it
  // counts from 0, which makes the second rule in the file "rule 1".
  for (std::size_t i = 0; i < rules->rules.size(); ++i) {
    if (auto problem = validate_rule(i, rules->rules[i])) return std::unexpected(*problem);
  }
  // The reader's result has a different error type from this function's, so the value is moved out
  // of it and not returned as it stands.
  return std::move(*rules);
}

}  // namespace bridlewick
