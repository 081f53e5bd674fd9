// Readers of the four usage payload families (claude-code's `get_usage`, codex's rate-limit
// response, Copilot's quota document, cursor's `about`). A payload belongs to another maker
// and may change shape: every problem becomes a probe-failed outcome naming it.
#include "driver/domain/adapters/usage/usage_payloads.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "base/error/try.hpp"
#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/text/utf8.hpp"
#include "base/time/rfc3339.hpp"
#include "driver/domain/adapters/output/json_lines.hpp"
#include "driver/domain/adapters/usage/payload_text.hpp"

namespace bridlewick {

namespace {

using Json = base::Json;
namespace av = availability;
namespace rc = reset_credits;

// Turns each payload into one `UsageProbeOutcome`: availability with its usage windows, plan,
// reset credits and authentication mode. The readers share a pattern: check the outer shape, build
// windows from the parts that can be read, then choose between available, unavailable with a
// reason, and probe failed. A window without a usable percentage is mostly skipped, while a broken
// outer shape fails the probe. Text taken from a payload is sanitised before it reaches a plan,
// name, label or message, and the small helpers below accept a missing member as null, so lookups
// can be passed straight in.
UsageProbeOutcome probe_failed(std::string message) {
  return UsageProbeOutcome{av::ProbeFailed{std::move(message)}, std::nullopt, rc::NoAnswer{},
                           AuthMode::Unknown};
}

UsageProbeOutcome claude_shape(std::string_view detail) {
  return probe_failed(fmt::format("claude-code's `get_usage` payload changed shape: {}", detail));
}

// Missing, non-numeric, infinite, NaN and negative values all give none. There is no upper bound,
// so 130 percent passes.
std::optional<double> finite_non_negative(const Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  double v = value->get<double>();
  if (!std::isfinite(v) || v < 0) return std::nullopt;
  return v;
}

// Null in, none out, which keeps an absent member distinct from an empty string.
std::optional<std::string> sanitized(const std::string* text) {
  if (text == nullptr) return std::nullopt;
  return sanitize_control_chars(*text);
}

// Sets only the name and percentage; the caller adds reset time, length, scope and binding where
// the payload has them.
UsageWindow metered(std::string name, double used_percent) {
  UsageWindow w;
  w.name = std::move(name);
  w.usage.used_percent = used_percent;
  return w;
}

// ---- claude-code ----

struct LimitEntry {
  // Raw text, compared with the known kinds; entries of unknown kinds are stored too.
  std::string kind;
  // Any number as reported; finiteness and sign are checked only when a window is built from it.
  std::optional<double> percent;
  // Unparsed text, turned into an instant only for the entries that become windows.
  std::optional<std::string> resets_at;
  std::optional<std::string> display_name;
  // None when the flag is missing or not a boolean, so that `is_binding` stays unknown instead of
  // false.
  std::optional<bool> is_active;
};

// The first entry of the kind decides, even when its flag is missing; later entries of that kind
// are not consulted.
std::optional<bool> first_active(const std::vector<LimitEntry>& entries, std::string_view kind) {
  for (const LimitEntry& e : entries) {
    if (e.kind == kind) return e.is_active;
  }
  return std::nullopt;
}

// Exact names only. A key outside this list can still become a window, but without a length.
bool is_seven_day_family(std::string_view key) {
  for (std::string_view k : {"seven_day_cowork", "seven_day_oauth_apps", "seven_day_omelette",
                             "seven_day_opus", "seven_day_overage_included", "seven_day_sonnet"}) {
    if (key == k) return true;
  }
  return false;
}

// Members of `rate_limits` that both the surface test and the window loop must pass over, even if
// they carry a numeric `utilization`.
bool is_non_window_key(std::string_view key) {
  return key == "spend" || key == "limits" || key == "extra_usage" || key == "model_scoped" ||
         key == "member_dashboard_available";
}

// A missing member and text that is no RFC 3339 instant both give none, so a bad reset time does
// not cost the window.
std::optional<std::string> instant_member(const Json& object, std::string_view key) {
  const std::string* text = string_member(object, key);
  return text != nullptr ? parse_rfc3339_instant(*text) : std::nullopt;
}

}  // namespace

// Checks run from outer to inner, and their order decides the answer: a missing or mistyped field
// is a changed shape, a null snapshot for a subscriber is a failure worth repeating, and only then
// may `rate_limits_available` false mean a plain unavailable.
UsageProbeOutcome read_claude_code_usage(const Json& payload) {
  const Json* subscription = member(payload, "subscription_type");
  if (subscription == nullptr)
    return claude_shape("the payload carries no `subscription_type` field");
  // Null is a valid value here and selects `AuthMode::ApiKey` below, so only other types are
  // refused.
  if (!subscription->is_string() && !subscription->is_null()) {
    return claude_shape(
        "`subscription_type` is neither a plan string nor null (the API-key value)");
  }
  const Json* available = member(payload, "rate_limits_available");
  if (available == nullptr)
    return claude_shape("the payload carries no `rate_limits_available` field");
  if (!available->is_boolean()) return claude_shape("`rate_limits_available` is not a boolean");
  // May be null at this point; it is dereferenced only behind the checks that follow.
  const Json* limits = member(payload, "rate_limits");
  bool rla = available->get<bool>();
  // Must precede the general object check below, which would report this null as a changed shape.
  // With a null subscription the case does fall through to that check.
  if (subscription->is_string() && rla && limits != nullptr && limits->is_null()) {
    return probe_failed(
        "claude-code returned no rate-limit snapshot (`rate_limits_available` is true but "
        "`rate_limits` is null): the credential is likely expired or refreshing, or the usage "
        "fetch failed; the probe is worth repeating");
  }
  UsageProbeOutcome out;
  out.reset_credits = rc::NoReader{};
  if (subscription->is_string()) {
    out.plan = sanitize_control_chars(subscription->get_ref<const std::string&>());
    out.auth_mode = AuthMode::Subscription;
  } else {
    out.auth_mode = AuthMode::ApiKey;
  }
  // `plan` is set exactly when the subscription is a string, so it tells a subscriber without
  // windows from an API-key login.
  if (!rla) {
    out.availability = av::Unavailable{out.plan ? UnavailableReason::NoWindowsReported
                                                : UnavailableReason::ApiKeyAuth};
    return out;
  }
  // Missing, null and non-object limits all end here, so the loops below can iterate members.
  if (limits == nullptr || !limits->is_object()) {
    return claude_shape("`rate_limits_available` is true but `rate_limits` is not an object");
  }
  std::vector<LimitEntry> entries;
  // Records whether anything recognisable was seen. It separates a payload whose layout changed
  // from a known layout that happens to yield no windows.
  bool surface = false;
  if (const Json* list = array_member(*limits, "limits")) {
    for (const Json& element : *list) {
      const std::string* kind = string_member(element, "kind");
      if (kind == nullptr) continue;
      // The kind alone is enough; the entry need not carry a usable percentage.
      if (*kind == "session" || *kind == "weekly_all" || *kind == "weekly_scoped") surface = true;
      LimitEntry e;
      e.kind = *kind;
      if (const Json* p = member(element, "percent"); p != nullptr && p->is_number())
        e.percent = p->get<double>();
      e.resets_at = string_member(element, "resets_at")
                        ? std::optional(*string_member(element, "resets_at"))
                        : std::nullopt;
      e.display_name = sanitized(path_string(element, {"scope", "model", "display_name"}));
      if (const Json* a = member(element, "is_active"); a != nullptr && a->is_boolean())
        e.is_active = a->get<bool>();
      entries.push_back(std::move(e));
    }
  }
  // Looks for keyed windows only if the list proved nothing. Any number counts here, even a
  // negative one that the window loop later skips.
  for (auto it = limits->begin(); it != limits->end() && !surface; ++it) {
    if (is_non_window_key(it.key())) continue;
    const Json* u = member(it.value(), "utilization");
    if (u != nullptr && u->is_number()) surface = true;
  }
  if (!surface) {
    return claude_shape(
        "`rate_limits_available` is true but no window surface was recognized: `limits[]` "
        "carries none of the expected kinds (session, weekly_all, weekly_scoped) and no window "
        "key carries a numeric `utilization`");
  }
  std::vector<UsageWindow> windows;
  for (auto it = limits->begin(); it != limits->end(); ++it) {
    if (is_non_window_key(it.key()) || !it.value().is_object()) continue;
    // A null or negative `utilization` drops this window and leaves the others.
    auto used = finite_non_negative(member(it.value(), "utilization"));
    if (!used) continue;
    UsageWindow w = metered(sanitize_control_chars(it.key()), *used);
    w.resets_at = instant_member(it.value(), "resets_at");
    if (it.key() == "five_hour") {
      w.window_seconds_source = WindowSecondsSource::InferredFromId;
      // 5 hours of 3600 seconds; the payload gives no length, hence the inferred source.
      w.window_seconds = 18000;
      // The active flag is taken from the `limits` list, whose `session` kind is matched to this
      // key.
      w.is_binding = first_active(entries, "session");
    } else if (it.key() == "seven_day") {
      w.window_seconds_source = WindowSecondsSource::InferredFromId;
      // 7 days of 86400 seconds.
      w.window_seconds = 604800;
      w.is_binding = first_active(entries, "weekly_all");
    } else if (is_seven_day_family(it.key())) {
      w.window_seconds_source = WindowSecondsSource::InferredFromId;
      w.window_seconds = 604800;
    }
    windows.push_back(std::move(w));
  }
  // Only `weekly_scoped` entries become windows of their own. The `session` and `weekly_all`
  // entries serve the keyed windows above with their active flags, so adding them here would list
  // those limits twice.
  for (const LimitEntry& e : entries) {
    if (e.kind != "weekly_scoped" || !e.percent || !std::isfinite(*e.percent) || *e.percent < 0)
      continue;
    UsageWindow w =
        metered(e.display_name ? "weekly_scoped/" + *e.display_name : "weekly_scoped", *e.percent);
    w.label = e.display_name;
    w.scope = e.display_name;
    w.window_seconds_source = WindowSecondsSource::InferredFromId;
    w.window_seconds = 604800;
    w.resets_at = e.resets_at ? parse_rfc3339_instant(*e.resets_at) : std::nullopt;
    w.is_binding = e.is_active;
    windows.push_back(std::move(w));
  }
  // Reached with no windows when the layout was known but no value usable, such as a sole
  // `utilization` of -1.
  if (windows.empty()) {
    out.availability = av::Unavailable{UnavailableReason::NoWindowsReported};
  } else {
    out.availability = av::Available{std::move(windows)};
  }
  return out;
}

namespace {

// ---- codex ----

std::string_view count_kind_word(const Json& value) {
  // A non-negative integer is the accepted case and not expected here: -3 is "a negative integer",
  // 2.5 "a fractional number", and other types get their plain kind word.
  if (value.is_number_integer() && !value.is_number_unsigned()) return "a negative integer";
  if (value.is_number_float()) return "a fractional number";
  return json_kind_word(value);
}

// Appends at most two windows, primary before secondary, and skips one that is absent or lacks a
// usable percentage. Both share the snapshot's label.
void add_snapshot_windows(const Json& snapshot, const std::optional<std::string>& limit_id,
                          std::vector<UsageWindow>& windows) {
  auto label = sanitized(string_member(snapshot, "limitName"));
  for (std::string_view key : {"primary", "secondary"}) {
    const Json* window = object_member(snapshot, key);
    if (window == nullptr) continue;
    auto used = finite_non_negative(member(*window, "usedPercent"));
    if (!used) continue;
    // Limit id "abc" gives "abc/primary", which keeps windows of different snapshots apart;
    // without an id the name is just "primary".
    std::string name =
        limit_id ? fmt::format("{}/{}", sanitize_control_chars(*limit_id), key) : std::string(key);
    UsageWindow w = metered(std::move(name), *used);
    w.label = label;
    // Missing, zero or negative minutes leave the length unset but keep the window.
    if (auto mins = signed_integer(member(*window, "windowDurationMins")); mins && *mins >= 1) {
      w.window_seconds_source = WindowSecondsSource::Reported;
      auto m = static_cast<std::uint64_t>(*mins);
      // Minutes to seconds, held at the maximum instead of wrapping: 300 becomes 18000, and
      // anything above a sixtieth of the maximum becomes the maximum.
      w.window_seconds = m > std::numeric_limits<std::uint64_t>::max() / 60
                             ? std::numeric_limits<std::uint64_t>::max()
                             : m * 60;
    }
    if (auto at = signed_integer(member(*window, "resetsAt")))
      w.resets_at = base::format_rfc3339_secs(*at);
    windows.push_back(std::move(w));
  }
}

// Stops at the first problem. The error is a sentence tail without a subject, because
// `read_reset_credits` puts the entry's index in front of it.
std::expected<ResetCreditEntry, std::string> read_credit(const Json& element) {
  if (!element.is_object())
    return std::unexpected(fmt::format("is {} rather than an object", json_kind_word(element)));
  ResetCreditEntry entry;
  const Json* granted = member(element, "grantedAt");
  if (granted == nullptr) return std::unexpected(std::string("carries no `grantedAt`"));
  auto granted_at = BASE_TRY(epoch_seconds_to_instant(*granted, "grantedAt"));
  entry.granted_at = granted_at;
  // Missing and null both mean no expiry; any other value must be a valid instant or the entry is
  // refused.
  if (const Json* expires = member(element, "expiresAt");
      expires != nullptr && !expires->is_null()) {
    auto expires_at = BASE_TRY(epoch_seconds_to_instant(*expires, "expiresAt"));
    entry.expires_at = expires_at;
  }
  // Runs parallel to `required_keys`, so the two must keep the same order and length. The null
  // slot marks `status`, which is required like the others but stored by its own rule.
  std::string* required[] = {&entry.id, nullptr, &entry.reset_type};
  const char* required_keys[] = {"id", "status", "resetType"};
  for (int i = 0; i < 3; ++i) {
    const Json* value = member(element, required_keys[i]);
    if (value == nullptr) return std::unexpected(fmt::format("carries no `{}`", required_keys[i]));
    if (!value->is_string()) {
      return std::unexpected(fmt::format("carries a `{}` that is {} rather than a string",
                                         required_keys[i], json_kind_word(*value)));
    }
    std::string text = sanitize_control_chars(value->get_ref<const std::string&>());
    if (required[i] != nullptr) {
      *required[i] = std::move(text);
    } else if (text != "available") {
      // Stored only when it differs from "available", so an unset status stands for the ordinary
      // case.
      entry.status = std::move(text);
    }
  }
  // Optional texts: missing or null leaves the slot unset, while another type refuses the entry.
  for (auto [key, slot] :
       {std::pair{"title", &entry.title}, std::pair{"description", &entry.description}}) {
    const Json* value = member(element, key);
    if (value == nullptr || value->is_null()) continue;
    if (!value->is_string()) {
      return std::unexpected(fmt::format("carries a `{}` that is {} rather than a string or null",
                                         key, json_kind_word(*value)));
    }
    *slot = sanitize_control_chars(value->get_ref<const std::string&>());
  }
  return entry;
}

// Problems here become `Unreadable` inside the outcome instead of a failed probe, so the windows
// already read survive a bad credits section.
ResetCredits read_reset_credits(const Json& result) {
  const Json* credits = member(result, "rateLimitResetCredits");
  if (credits == nullptr || credits->is_null()) return rc::NotReported{};
  if (!credits->is_object()) {
    return rc::Unreadable{fmt::format("`rateLimitResetCredits` is {} rather than an object",
                                      json_kind_word(*credits))};
  }
  const Json* count = member(*credits, "availableCount");
  if (count == nullptr)
    return rc::Unreadable{"`rateLimitResetCredits` carries no `availableCount`"};
  if (!count->is_number_unsigned()) {
    return rc::Unreadable{fmt::format(
        "`rateLimitResetCredits.availableCount` is {} rather than a non-negative integer",
        count_kind_word(*count))};
  }
  // The count is kept as reported and is not compared with the length of the list.
  rc::Reported reported{count->get<std::uint64_t>(), {}};
  const Json* list = member(*credits, "credits");
  // A count without a list is a complete answer, with no entries to show.
  if (list == nullptr || list->is_null()) return reported;
  if (!list->is_array()) {
    return rc::Unreadable{
        fmt::format("`rateLimitResetCredits.credits` is {} rather than an array or null",
                    json_kind_word(*list))};
  }
  // One bad entry makes the whole section unreadable, so a partial list is never returned; the
  // message names it, as in `credits[1]`.
  for (std::size_t i = 0; i < list->size(); ++i) {
    auto entry = read_credit((*list)[i]);
    if (!entry)
      return rc::Unreadable{
          fmt::format("`rateLimitResetCredits.credits[{}]` {}", i, entry.error())};
    reported.credits.push_back(std::move(*entry));
  }
  return reported;
}

}  // namespace

// An error message is handled before the result. Two exact texts are understood as login states;
// every other one is a failed probe that quotes the message in short form.
UsageProbeOutcome read_codex_rate_limits(const Json& response) {
  if (const std::string* message = path_string(response, {"error", "message"})) {
    std::string_view trimmed = base::trim_white_space(*message);
    // Compared whole after trimming, so a reworded message falls through to the failed probe
    // below.
    if (trimmed == "codex account authentication required to read rate limits") {
      return UsageProbeOutcome{av::Unavailable{UnavailableReason::NotLoggedIn}, std::nullopt,
                               rc::NoAnswer{}, AuthMode::Unknown};
    }
    if (trimmed == "chatgpt authentication required to read rate limits") {
      return UsageProbeOutcome{av::Unavailable{UnavailableReason::ApiKeyAuth}, std::nullopt,
                               rc::NoAnswer{}, AuthMode::ApiKey};
    }
    return probe_failed(shorten_message(*message));
  }
  const Json* result = object_member(response, "result");
  if (result == nullptr)
    return probe_failed("response carried neither a result object nor an error");

  // Holds pointers into `response`, which stays alive through the call, each with the limit id for
  // its window names.
  std::vector<std::pair<const Json*, std::optional<std::string>>> snapshots;
  const Json* by_id = object_member(*result, "rateLimitsByLimitId");
  // The map by limit id is preferred. An empty one counts as absent, so that the single
  // `rateLimits` object can still answer.
  if (by_id != nullptr && !by_id->empty()) {
    for (auto it = by_id->begin(); it != by_id->end(); ++it) {
      // Unlike a bad window, a bad snapshot fails the whole probe.
      if (!it.value().is_object()) {
        return probe_failed(
            fmt::format("`rateLimitsByLimitId.{}` is not a rate-limit snapshot object",
                        sanitize_control_chars(it.key())));
      }
      const std::string* own = string_member(it.value(), "limitId");
      // The snapshot's own `limitId` wins over the key it is filed under.
      snapshots.emplace_back(&it.value(), own ? *own : it.key());
    }
  } else if (const Json* single = object_member(*result, "rateLimits")) {
    const std::string* own = string_member(*single, "limitId");
    snapshots.emplace_back(single, own ? std::optional(*own) : std::nullopt);
  } else {
    return probe_failed(
        "the codex rate-limit result carries neither a `rateLimits` object nor a populated "
        "`rateLimitsByLimitId`");
  }
  UsageProbeOutcome out;
  out.auth_mode = AuthMode::Subscription;
  std::vector<UsageWindow> windows;
  for (const auto& [snapshot, limit_id] : snapshots)
    add_snapshot_windows(*snapshot, limit_id, windows);
  // The plan comes from `rateLimits` even when the windows came from the map. Failing that, the
  // map's first snapshot with a `planType` supplies it.
  if (const Json* limits = object_member(*result, "rateLimits");
      limits != nullptr && string_member(*limits, "planType")) {
    out.plan = sanitized(string_member(*limits, "planType"));
  } else if (by_id != nullptr) {
    for (auto it = by_id->begin(); it != by_id->end() && !out.plan; ++it)
      out.plan = sanitized(string_member(it.value(), "planType"));
  }
  if (windows.empty()) {
    out.availability = av::Unavailable{UnavailableReason::NoWindowsReported};
  } else {
    out.availability = av::Available{std::move(windows)};
  }
  // Read whether or not there are windows, so credits are reported beside an unavailable result
  // too.
  out.reset_credits = read_reset_credits(*result);
  return out;
}

// The status is judged before the body: 401 means not logged in, any other status but 200 is a
// failure quoting the body, and only a 200 body is parsed.
UsageProbeOutcome read_copilot_quota(int http_status, std::string_view body) {
  if (http_status == 401) {
    return UsageProbeOutcome{av::Unavailable{UnavailableReason::NotLoggedIn}, std::nullopt,
                             rc::NoAnswer{}, AuthMode::Unknown};
  }
  if (http_status != 200) {
    return probe_failed(fmt::format("GET /copilot_internal/user returned HTTP {}: {}", http_status,
                                    shorten_message(body)));
  }
  auto parsed = base::parse_json(body);
  if (!parsed || !parsed->is_object()) {
    return probe_failed(
        fmt::format("GET /copilot_internal/user returned a body that is not a JSON object: {}",
                    shorten_message(body)));
  }
  // Refers into `parsed`, as do the member pointers below, so `parsed` must stay in place until
  // the return.
  const Json& doc = *parsed;
  std::optional<std::string> plan = sanitized(string_member(doc, "copilot_plan"));
  // One reset time for the whole document, copied to each window; unparsable text leaves it unset.
  std::optional<std::string> reset =
      string_member(doc, "quota_reset_date_utc")
          ? parse_rfc3339_instant(*string_member(doc, "quota_reset_date_utc"))
          : std::nullopt;
  const Json* billing = member(doc, "token_based_billing");
  // Only a literal true selects AI credits; false, missing or another type leaves the unit
  // unspecified.
  CreditUnit unit = billing != nullptr && billing->is_boolean() && billing->get<bool>()
                        ? CreditUnit::AiCredits
                        : CreditUnit::Unspecified;
  const Json* snapshots = object_member(doc, "quota_snapshots");
  if (snapshots == nullptr)
    return probe_failed("the Copilot quota payload carries no `quota_snapshots` object");
  std::vector<UsageWindow> windows;
  for (auto it = snapshots->begin(); it != snapshots->end(); ++it) {
    const Json& snap = it.value();
    if (!snap.is_object()) continue;
    std::string name = sanitize_control_chars(it.key());
    UsageWindow w;
    w.name = name;
    w.resets_at = reset;
    const Json* unlimited = member(snap, "unlimited");
    // Fails the whole probe, whereas an unreadable percentage skips only its snapshot. It also
    // guarantees a boolean for the `get<bool>` below.
    if (unlimited != nullptr && !unlimited->is_boolean()) {
      return probe_failed(fmt::format(
          "the Copilot quota snapshot `{}` carries an `unlimited` that is {} rather than a boolean",
          name, json_kind_word(*unlimited)));
    }
    // An unlimited window needs no percentage, so it is stored before the `percent_remaining`
    // check could drop it.
    if (unlimited != nullptr && unlimited->get<bool>()) {
      w.usage.unlimited = true;
      windows.push_back(std::move(w));
      continue;
    }
    const Json* remaining_pct = member(snap, "percent_remaining");
    if (remaining_pct == nullptr || !remaining_pct->is_number()) continue;
    // The payload gives what is left: 75.5 remaining is 24.5 used. A remainder of -20 gives 120
    // and is kept; 110 gives -10 and is skipped.
    double used = 100.0 - remaining_pct->get<double>();
    if (!std::isfinite(used) || used < 0) continue;
    w.usage.used_percent = used;
    auto entitlement = member(snap, "entitlement")
                           ? non_negative_integer(*member(snap, "entitlement"))
                           : std::nullopt;
    auto credits_used = member(snap, "credits_used")
                            ? non_negative_integer(*member(snap, "credits_used"))
                            : std::nullopt;
    // Read as signed, unlike the two counts above, so a negative remainder is accepted.
    auto remaining = signed_integer(member(snap, "remaining"));
    const Json* has_quota = member(snap, "has_quota");
    const Json* overage = member(snap, "overage_permitted");
    // All or nothing: if one of the five members is missing or mistyped, the window keeps its
    // percentage but gets no entitlement.
    if (entitlement && credits_used && remaining && has_quota && has_quota->is_boolean() &&
        overage && overage->is_boolean()) {
      w.usage.entitlement =
          WindowEntitlement{*entitlement,           *credits_used,        *remaining,
                            has_quota->get<bool>(), overage->get<bool>(), unit};
    }
    windows.push_back(std::move(w));
  }
  // The empty `Available` is only a starting value; both branches that reach the return replace
  // it.
  UsageProbeOutcome out{av::Available{}, plan, rc::NoReader{}, AuthMode::Subscription};
  if (!windows.empty()) {
    out.availability = av::Available{std::move(windows)};
  } else if (snapshots->empty()) {
    out.availability = av::Unavailable{UnavailableReason::NoWindowsReported};
  } else {
    return probe_failed(
        fmt::format("the Copilot quota payload carries {} snapshot(s) with no readable `unlimited` "
                    "or `percent_remaining` field",
                    snapshots->size()));
  }
  return out;
}

// Reads only the subscription tier, so even a good answer is `Unavailable`, with the plan filled
// in and `NoHeadroomReader` as the reason. A missing field is a failure, a null one a login state.
UsageProbeOutcome read_cursor_about(const Json& value) {
  const Json* tier = member(value, "subscriptionTier");
  if (tier == nullptr)
    return probe_failed("cursor's `about` output carries no `subscriptionTier` field");
  UsageProbeOutcome not_logged_in{av::Unavailable{UnavailableReason::NotLoggedIn}, std::nullopt,
                                  rc::NoReader{}, AuthMode::Unknown};
  if (tier->is_null()) return not_logged_in;
  if (!tier->is_string()) {
    return probe_failed(
        fmt::format("cursor's `about` output carries a `subscriptionTier` that is {} rather than a "
                    "string or null",
                    json_kind_word(*tier)));
  }
  std::string plan = sanitize_control_chars(tier->get_ref<const std::string&>());
  // Tested after sanitising, so a tier of nothing but control characters has become blanks and
  // counts as not logged in, just like null.
  if (base::is_blank(plan)) return not_logged_in;
  return UsageProbeOutcome{av::Unavailable{UnavailableReason::NoHeadroomReader}, plan,
                           rc::NoReader{}, AuthMode::Subscription};
}

}  // namespace bridlewick
