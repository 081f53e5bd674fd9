// The judge configuration: providers, users, evals and assessment, typed strictly from YAML or
// JSON by base's record tables.
#include "judge/config/judge_config.hpp"

#include <array>

#include <fmt/format.h>

#include "base/error/try.hpp"
#include "base/json/json.hpp"
#include "base/record/enum_reader.hpp"
#include "base/record/record_vocabulary.hpp"
#include "base/yaml/yaml_reader.hpp"
#include "judge/config/provider_kind.hpp"

namespace vantorel {
namespace {

using namespace base::record_vocabulary;

// Turns a document value into a `Config` through constant field tables, one per record, each row
// pairing a key with a presence rule and the reader that fills its member. Both ways in for a
// configuration run the same root table, which reaches the others through its readers, and
// provider entries recurse through `read_provider`. Each value carries its dialect, which lets
// some readers treat YAML and JSON nulls or error texts differently. Rules that span several
// fields, such as which keys suit a provider kind, are not checked here.
constexpr std::array<base::EnumWord<ProviderKind>, 4> kProviderKinds{{
    {kProviderKindNames[0], ProviderKind::bridlewick},
    {kProviderKindNames[1], ProviderKind::command},
    {kProviderKindNames[2], ProviderKind::split},
    {kProviderKindNames[3], ProviderKind::llmlint},
}};

constexpr std::array<base::EnumWord<JudgeKind>, 2> kJudgeKinds{{
    {"boolean", JudgeKind::boolean},
    {"numeric", JudgeKind::numeric},
}};

// Declared ahead of its table because the nested readers named in that table call it; this loop is
// what lets a provider entry hold further entries.
RecordResult<ProviderConfig> read_provider(const ValueRef& v);

// A nested entry: null leaves it unset, anything else is a whole entry.
RecordStatus read_nested(const ValueRef& v, std::optional<Boxed<ProviderConfig>>& out) {
  if (v.json().is_null()) return {};
  // A nested entry that does not type returns its error here, before `out` is touched.
  auto entry = BASE_TRY(read_provider(v));
  out.emplace(std::move(entry));
  return {};
}

RecordStatus read_skill_entry(const ValueRef& v, ProviderConfig& r) {
  return read_nested(v, r.skill);
}
RecordStatus read_judge_entry(const ValueRef& v, ProviderConfig& r) {
  return read_nested(v, r.judge);
}
RecordStatus read_judges(const ValueRef& v, ProviderConfig& r) {
  auto list = BASE_TRY(base::read_optional<base::read_list<read_provider>>(v));
  r.judges = std::move(list);
  return {};
}

// These shorthands make a table reader from a member pointer, so the key and its member are tied
// together only in the table row; a row naming the wrong member of the same type would still
// compile.
template <auto Member>
constexpr auto opt_text = into<Member, base::read_optional<base::read_text>>;
template <auto Member>
constexpr auto opt_bool = into<Member, base::read_optional<base::read_bool>>;
template <auto Member>
constexpr auto opt_texts = into<Member, base::read_optional<base::read_text_list>>;

// The row count is part of the array's type, so a new row needs it raised or the table does not
// compile. `kind` is the one row with a non-optional reader that fills a plain member: when the
// key is absent, the member's default, `bridlewick`, stays.
constexpr std::array<FieldSpec<ProviderConfig>, 17> kProviderFields{{
    {"kind", Presence::optional, into<&ProviderConfig::kind, base::read_enum_of<kProviderKinds>>},
    {"bin", Presence::optional, opt_text<&ProviderConfig::bin>},
    {"judge_config", Presence::optional, opt_text<&ProviderConfig::judge_config>},
    {"instructions", Presence::optional, opt_text<&ProviderConfig::instructions>},
    {"events", Presence::optional, opt_bool<&ProviderConfig::events>},
    {"allow_writable_judges", Presence::optional, opt_bool<&ProviderConfig::allow_writable_judges>},
    {"stream", Presence::optional, opt_bool<&ProviderConfig::stream>},
    {"control", Presence::optional, opt_bool<&ProviderConfig::control>},
    {"mock_harness", Presence::optional, opt_texts<&ProviderConfig::mock_harness>},
    {"command", Presence::optional, opt_texts<&ProviderConfig::command>},
    {"config", Presence::optional,
     into<&ProviderConfig::config, base::read_optional<base::read_path_text>>},
    {"diff_base", Presence::optional, opt_text<&ProviderConfig::diff_base>},
    {"args", Presence::optional, opt_texts<&ProviderConfig::args>},
    {"skill", Presence::optional, read_skill_entry},
    {"judge", Presence::optional, read_judge_entry},
    {"judges", Presence::optional, read_judges},
    {"label", Presence::optional, opt_text<&ProviderConfig::label>},
}};
constexpr RecordSpec<ProviderConfig> kProviderSpec{"struct ProviderConfig", kProviderFields};

RecordResult<ProviderConfig> read_provider(const ValueRef& v) {
  return base::read_record(v, kProviderSpec);
}

// `persona` and `artifacts` fill plain members, so after reading, an absent key and an empty value
// look the same; the other three stay unset when absent.
constexpr std::array<FieldSpec<UserConfig>, 5> kUserFields{{
    {"persona", Presence::optional, into<&UserConfig::persona, base::read_text>},
    {"done_when", Presence::optional, opt_text<&UserConfig::done_when>},
    {"max_turns", Presence::optional,
     into<&UserConfig::max_turns, base::read_optional<base::read_u32>>},
    {"settle_on_noop", Presence::optional, opt_bool<&UserConfig::settle_on_noop>},
    {"artifacts", Presence::optional,
     into<&UserConfig::artifacts, base::read_plain_list<base::read_text>>},
}};
constexpr RecordSpec<UserConfig> kUserSpec{"struct UserConfig", kUserFields};

// The (min, max) pair of a numeric evaluation.
RecordResult<std::optional<std::pair<double, double>>> read_scale(const ValueRef& v) {
  const base::Json& j = v.json();
  if (j.is_null()) return std::optional<std::pair<double, double>>{};
  // The dialect changes only the wording of the errors below, not which values are accepted.
  const bool yaml = v.dialect() == base::Dialect::yaml_text;
  if (!j.is_array()) {
    if (yaml) return std::unexpected(v.error("expected sequence start"));
    return std::unexpected(v.type_error("an array of length 2"));
  }
  // Both length checks come before the children are read, so items 0 and 1 are known to exist. A
  // JSON `[1]` fails here with "invalid length 1, expected an array of length 2".
  if (j.size() < 2) {
    return std::unexpected(
        v.error(fmt::format("invalid length {}, expected an array of length 2", j.size())));
  }
  if (j.size() > 2) {
    // The YAML text is fixed: a list of five is also reported as length 3, where JSON reports 5.
    if (yaml) return std::unexpected(v.error("invalid length 3, expected a tuple of size 2"));
    return std::unexpected(
        v.error(fmt::format("invalid length {}, expected fewer elements in array", j.size())));
  }
  // The order of the bounds is not checked: `[10, 0]` is kept as the pair (10, 0), although a
  // resolved numeric evaluation needs min <= max.
  auto min = BASE_TRY(base::read_f64(v.child(0)));
  auto max = BASE_TRY(base::read_f64(v.child(1)));
  return std::optional<std::pair<double, double>>(std::pair{min, max});
}

// `criterion` is the only required key in these tables. A scale is read whatever the kind is, so a
// boolean evaluation may carry one, and a numeric one without a scale also passes this step.
constexpr std::array<FieldSpec<EvalConfig>, 3> kEvalFields{{
    {"criterion", Presence::required, into<&EvalConfig::criterion, base::read_text>},
    {"kind", Presence::optional, into<&EvalConfig::kind, base::read_enum_of<kJudgeKinds>>},
    {"scale", Presence::optional, into<&EvalConfig::scale, read_scale>},
}};
constexpr RecordSpec<EvalConfig> kEvalSpec{"struct EvalConfig", kEvalFields};

// On the YAML path a null entry reads as an empty mapping, so it misses its criterion.
RecordResult<EvalConfig> read_eval(const ValueRef& v) {
  if (v.json().is_null() && v.dialect() == base::Dialect::yaml_text) {
    return std::unexpected(v.error("missing field `criterion`"));
  }
  return base::read_record(v, kEvalSpec);
}

RecordStatus read_config_provider(const ValueRef& v, Config& c) {
  // A YAML `provider:` with nothing after it means an entry with all defaults, so its kind is
  // `bridlewick`. A JSON null is not caught here and goes on to the record reader.
  if (v.json().is_null() && v.dialect() == base::Dialect::yaml_text) {
    c.provider = ProviderConfig{};
    return {};
  }
  auto entry = BASE_TRY(read_provider(v));
  c.provider = std::move(entry);
  return {};
}

// A null `user` leaves the configuration without a simulated user, while an empty mapping creates
// one with an empty persona; later code can tell the two apart by whether the optional is set.
constexpr std::array<FieldSpec<Config>, 8> kConfigFields{{
    {"provider", Presence::optional, read_config_provider},
    {"skill", Presence::optional, into<&Config::skill, base::read_optional<base::read_path_text>>},
    {"system_prompt", Presence::optional, opt_text<&Config::system_prompt>},
    {"task", Presence::optional, opt_text<&Config::task>},
    {"user", Presence::optional,
     into<&Config::user, base::read_optional<base::read_record_with<kUserSpec>>>},
    {"session", Presence::optional, opt_text<&Config::session>},
    {"evals", Presence::optional, into<&Config::evals, base::read_plain_list<read_eval>>},
    {"assessment", Presence::optional, opt_text<&Config::assessment>},
}};
constexpr RecordSpec<Config> kConfigSpec{"struct Config", kConfigFields};

}  // namespace

// The value is already parsed, so the duplicate-key and non-finite options of the YAML path play
// no part here.
std::expected<Config, std::string> deserialize_judge_config(const base::Json& value) {
  auto config = base::read_record(ValueRef(value), kConfigSpec);
  if (!config) return std::unexpected(std::move(config.error().message));
  return std::move(*config);
}

std::expected<std::vector<std::string>, std::string> deserialize_text_list(
    const base::Json& value) {
  auto list = base::read_text_list(ValueRef(value));
  if (!list) return std::unexpected(std::move(list.error().message));
  return std::move(*list);
}

std::expected<Config, EngineError> parse_judge_config(std::string_view text) {
  base::YamlOptions options;
  // Refusing a repeated key makes it a parse error instead of letting one of the two values win
  // silently.
  options.duplicate_keys = base::DuplicateKeys::refuse;
  // Every scalar may be text here, so a plain .inf stays the text it reads as.
  options.refuse_non_finite = false;
  auto document = base::read_yaml_document(text, options);
  if (!document) {
    return std::unexpected(EngineError::configuration(
        fmt::format("could not parse config: {}", document.error().text())));
  }
  // A document whose root is null gives the default configuration: a `bridlewick` provider, no
  // user and no evaluations. It returns before the tables are consulted.
  if (document->value.is_null()) return Config{};
  // Naming the YAML dialect at the root is what selects the YAML branches in `read_scale`,
  // `read_eval` and `read_config_provider`.
  auto config = base::read_record(document->root(base::Dialect::yaml_text), kConfigSpec);
  if (!config) {
    return std::unexpected(EngineError::configuration(
        fmt::format("could not parse config: {}", config.error().text())));
  }
  return std::move(*config);
}

}  // namespace vantorel
