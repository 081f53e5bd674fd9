// The `health` verb: a free pre-flight read of every harness identity's account through the
// driver's usage probes, printed as one pretty JSON report whose members and order are fixed.
#include "app/verbs/health.hpp"

#include <fmt/format.h>

#include <ostream>

#include "base/cmdline/command_spec.hpp"
#include "base/error/try.hpp"
#include "base/json/json.hpp"
#include "base/json/json_writer.hpp"
#include "base/text/quote.hpp"
#include "base/variant/overloaded.hpp"
#include "driver/domain/errors/driver_error.hpp"
#include "driver/io/adapters/usage_probes.hpp"

namespace tessaloom {

using base::Json;
using base::cmdline::CommandSpec;
using base::cmdline::Matches;
namespace bw = bridlewick;

namespace {

// Unknown leaves the switch by its break, so it shares the last return with a value that matches
// no enumerator, and the function always gives a word. The switch has no default label, so a
// compiler that warns about unhandled enumerators can point here when AuthMode grows.
std::string_view auth_mode_word(bw::AuthMode mode) {
  switch (mode) {
    case bw::AuthMode::Subscription:
      return "subscription";
    case bw::AuthMode::ApiKey:
      return "api_key";
    case bw::AuthMode::Unknown:
      break;
  }
  return "unknown";
}

// Indexed by the numeric value of an Unavailable reason in availability_json, so the words must
// stand in the order of that enum's values, starting at 0: a reason of value 1 prints
// "not_logged_in". A new enumerator needs its word at the matching position, and nothing at the
// lookup checks the range.
constexpr std::string_view kReasonWords[] = {"api_key_auth", "not_logged_in", "no_windows_reported",
                                             "no_plan_quota", "no_headroom_reader"};

// The "kind" member tells the reader which others to expect: none for ambient, "env" and "path"
// for env_path, "env" alone for env_secret. Keep env_secret that narrow, so that nothing else such
// a selector may hold gets into a printed report.
Json selector_json(const bw::AccountSelector& selector) {
  Json out = Json::object();
  std::visit(base::Overloaded{[&](const bw::selector::Ambient&) { out["kind"] = "ambient"; },
                              [&](const bw::selector::EnvPath& s) {
                                out["kind"] = "env_path";
                                out["env"] = s.env;
                                out["path"] = s.path;
                              },
                              [&](const bw::selector::EnvSecret& s) {
                                out["kind"] = "env_secret";
                                out["env"] = s.env;
                              }},
             selector);
  return out;
}

Json window_json(const bw::UsageWindow& window) {
  Json out = Json::object();
  out["id"] = window.name;
  if (window.label) out["label"] = *window.label;
  Json usage = Json::object();
  // An unlimited window prints its kind alone: a percentage or counters that the struct still
  // holds are not shown, since they would contradict it.
  if (window.usage.unlimited) {
    usage["kind"] = "unlimited";
  } else {
    usage["kind"] = "metered";
    usage["used_percent"] = window.usage.used_percent;  // the writer prints a non-finite as null
    // This tests whether counters are present, not what they hold, so counters that are all zero
    // are still written.
    if (const auto& counters = window.usage.entitlement) {
      Json c = Json::object();
      c["entitlement"] = counters->entitlement;
      c["used"] = counters->used;
      c["remaining"] = counters->remaining;
      c["has_quota"] = counters->has_quota;
      c["overage_permitted"] = counters->overage_permitted;
      c["unit"] = counters->unit == bw::CreditUnit::AiCredits ? "ai_credits" : "unspecified";
      usage["counters"] = std::move(c);
    }
  }
  out["usage"] = std::move(usage);
  // The source word says how far to rely on the length. Reported and InferredFromId both write the
  // number and differ only in that word; Unknown writes no number, so a meaningless length never
  // reaches the reader.
  switch (window.window_seconds_source) {
    case bw::WindowSecondsSource::Reported:
      out["window_seconds_source"] = "reported";
      out["window_seconds"] = window.window_seconds;
      break;
    case bw::WindowSecondsSource::InferredFromId:
      out["window_seconds_source"] = "inferred_from_id";
      out["window_seconds"] = window.window_seconds;
      break;
    case bw::WindowSecondsSource::Unknown:
      out["window_seconds_source"] = "unknown";
      break;
  }
  if (window.resets_at) out["resets_at"] = *window.resets_at;
  if (window.scope) out["scope"] = *window.scope;
  // Presence is tested first and the value written after, so false is printed as false and stays
  // distinct from a window that says nothing about binding.
  if (window.is_binding) out["is_binding"] = *window.is_binding;
  return out;
}

// Builds the object form of a reason, shared by the unknown states of availability and of reset
// credits. Callers may add details beside "kind", such as "message" or "bin".
Json unknown_reason(std::string_view kind) {
  Json reason = Json::object();
  reason["kind"] = kind;
  return reason;
}

// Five alternatives fold into three states. The type of "reason" depends on the state: a plain
// word for "unavailable", an object with a "kind" for "unknown", where the account's real standing
// was not learned.
Json availability_json(const bw::UsageAvailability& availability) {
  Json out = Json::object();
  std::visit(base::Overloaded{[&](const bw::availability::Available& a) {
                                out["state"] = "available";
                                // The array is set before the loop so that an account with no
                                // windows prints an empty list and not a missing member.
                                out["windows"] = Json::array();
                                for (const auto& window : a.windows) {
                                  out["windows"].push_back(window_json(window));
                                }
                              },
                              [&](const bw::availability::Unavailable& u) {
                                out["state"] = "unavailable";
                                out["reason"] = kReasonWords[static_cast<std::size_t>(u.reason)];
                              },
                              [&](const bw::availability::Unprobed&) {
                                out["state"] = "unknown";
                                out["reason"] = unknown_reason("unprobed");
                              },
                              [&](const bw::availability::ProbeFailed& f) {
                                out["state"] = "unknown";
                                out["reason"] = unknown_reason("probe_failed");
                                out["reason"]["message"] = f.message;
                              },
                              [&](const bw::availability::BinaryMissing& m) {
                                out["state"] = "unknown";
                                out["reason"] = unknown_reason("binary_missing");
                                out["reason"]["bin"] = m.bin;
                              }},
             availability);
  return out;
}

Json credit_json(const bw::ResetCreditEntry& credit) {
  Json out = Json::object();
  out["id"] = credit.id;
  // A credit without a status is written as "available", so this member is always there, unlike
  // the three optional ones below.
  out["status"] = credit.status.value_or("available");
  out["reset_type"] = credit.reset_type;
  out["granted_at"] = credit.granted_at;
  if (credit.expires_at) out["expires_at"] = *credit.expires_at;
  if (credit.title) out["title"] = *credit.title;
  if (credit.description) out["description"] = *credit.description;
  return out;
}

Json reset_credits_json(const bw::ResetCredits& credits) {
  Json out = Json::object();
  // Assigns the whole reason, so it has to run before any detail is added: in the Unreadable case
  // a message stored first would be overwritten.
  auto unknown = [&](std::string_view kind) {
    out["state"] = "unknown";
    out["reason"] = unknown_reason(kind);
  };
  std::visit(
      base::Overloaded{[&](const bw::reset_credits::Reported& r) {
                         out["state"] = "reported";
                         // An unreported count is written as null, which keeps it apart from a
                         // reported 0. It is not derived from the list below, so the two may
                         // differ.
                         out["available_count"] =
                             r.available_count ? Json(*r.available_count) : Json(nullptr);
                         out["credits"] = Json::array();
                         for (const auto& credit : r.credits) {
                           out["credits"].push_back(credit_json(credit));
                         }
                       },
                       [&](const bw::reset_credits::NoReader&) { unknown("no_reader"); },
                       [&](const bw::reset_credits::NoAnswer&) { unknown("no_answer"); },
                       [&](const bw::reset_credits::NotReported&) { unknown("not_reported"); },
                       [&](const bw::reset_credits::Unreadable& u) {
                         unknown("unreadable");
                         out["reason"]["message"] = u.message;
                       }},
      credits);
  return out;
}

}  // namespace

CommandSpec define_health(CommandSpec command) {
  return command;
}

ReadResult<HealthArgs> read_health_args(const Matches&) {
  return HealthArgs{};
}

// Variant and plan vanish when absent, but availability and reset credits are always written,
// because not knowing them is itself a state with a reason.
Json write_health_identity(const bw::IdentityUsageReport& identity) {
  Json out = Json::object();
  out["harness"] = identity.harness;
  if (identity.variant) out["variant"] = *identity.variant;
  out["selector"] = selector_json(identity.selector);
  out["auth_mode"] = auth_mode_word(identity.auth_mode);
  if (identity.plan) out["plan"] = *identity.plan;
  out["availability"] = availability_json(identity.availability);
  out["reset_credits"] = reset_credits_json(identity.reset_credits);
  return out;
}

std::string render_health_report(const bw::ProbeResult& result) {
  Json report = Json::object();
  report["schema_version"] = "0.1";
  report["observed_at"] = result.observed_at;
  report["identities"] = Json::array();
  for (const auto& identity : result.reports) {
    report["identities"].push_back(write_health_identity(identity));
  }
  return base::to_pretty_json(report);
}

// Only a failure of the probe as a whole becomes an error here. Trouble with a single identity
// arrives inside the result, as ProbeFailed or BinaryMissing, and is reported beside the other
// identities.
AppResult<bw::ProbeResult> report_identities() {
  bw::UsageProbeRequest request;
  request.all = true;
  auto result = bw::probe_host_identities(request);
  if (!result) {
    return std::unexpected(AppError::config(fmt::format(
        "bridlewick cannot report on this host's identities: {}. `health` is a free pre-flight "
        "read of bridlewick's own data, so the only thing that refuses it is configuration it "
        "cannot load.",
        bw::fmt_driver_error(result.error()))));
  }
  return std::move(*result);
}

// A refused probe returns before anything is printed. Otherwise the status is 0 even if every
// identity is unavailable or unknown, so a script has to read the states in the JSON.
VerbResult health_verb(const HealthArgs&, const VerbContext& context) {
  const bw::ProbeResult result = BASE_TRY(report_identities());
  context.out << base::json_for_terminal(render_health_report(result)) << '\n' << std::flush;
  return 0u;
}

}  // namespace tessaloom
