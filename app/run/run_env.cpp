// The environment of a run's members: the graph's `env` section exported once on the coordinator's
// thread, and the watchdog timeouts read from it.
#include "app/run/run_env.hpp"

#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/error/try.hpp"
#include "base/record/record_messages.hpp"
#include "base/text/ascii.hpp"

namespace tessaloom {
namespace {

// Taken out of both the view and the process environment before the graph's own entries go in, so
// a graph that sets this variable itself still has its value reach the members.
constexpr std::string_view kHarnessesVar = "BRIDLEWICK_HARNESSES";

}  // namespace

std::string expand_env_references(std::string_view value, const EnvSnapshot& env) {
  std::string out;
  while (true) {
    const std::size_t open = value.find("${");
    if (open == std::string_view::npos) {
      out += value;
      return out;
    }
    out += value.substr(0, open);
    // The search starts past the "${". For "a${X}b" with X set to 1, open is 1 and close is 4, the
    // name is 1 character long, out becomes "a1" and "b" is left to scan. The first "}" closes the
    // reference, so references do not nest.
    const std::size_t close = value.find('}', open + 2);
    if (close == std::string_view::npos) {
      out += value.substr(open);
      return out;
    }
    if (auto found = env.get(value.substr(open + 2, close - open - 2))) out += *found;
    value.remove_prefix(close + 1);
  }
}

EnvView member_env_view(const std::map<std::string, std::string>& graph_env,
                        const EnvSnapshot& env) {
  EnvView view(env.vars.begin(), env.vars.end());
  view.erase(std::string(kHarnessesVar));
  for (const auto& [name, value] : graph_env) {
    // References are expanded from the snapshot, not from the view being built, so entries do not
    // see one another: with PATH=/bin in the snapshot, an entry PATH="/x:${PATH}" gives "/x:/bin",
    // while "${PATH}" in another entry still gives "/bin".
    view.insert_or_assign(name, expand_env_references(value, env));
  }
  return view;
}

AppResult<void> export_graph_env(const std::map<std::string, std::string>& graph_env,
                                 const EnvSnapshot& env) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [name, value] : graph_env) {
    // Expanded before the check below, so that the check sees the values that will be exported,
    // including what a reference brought in.
    pairs.emplace_back(name, expand_env_references(value, env));
  }
  for (const auto& [name, value] : pairs) {
    // setenv refuses an empty name or one with "=", and it reads C strings, so a NUL would
    // silently cut the name or value short.
    if (name.empty() || name.find('=') != std::string::npos ||
        name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
      return std::unexpected(AppError::config(fmt::format(
          "env {}: an environment variable name cannot be empty or contain '=' or a NUL, and "
          "neither a name nor a value may carry one — this pair is exported to every member",
          base::quote_debug_text(name))));
    }
  }
  ::unsetenv(kHarnessesVar.data());
  // The last argument makes setenv replace a value the process already has.
  for (const auto& [name, value] : pairs) ::setenv(name.c_str(), value.c_str(), 1);
  return {};
}

AppResult<std::chrono::nanoseconds> parse_positive_seconds(const EnvView& view,
                                                           std::string_view name,
                                                           std::uint64_t default_seconds) {
  const auto found = view.find(name);
  // Only an absent variable gets the default; one set to an empty string goes on to the checks and
  // is refused.
  if (found == view.end()) return std::chrono::seconds(default_seconds);
  const std::string& text = found->second;
  auto refuse = [&] {
    return std::unexpected(AppError::config(fmt::format(
        "{} must be a positive number of seconds, got {}", name, base::quote_debug_text(text))));
  };
  if (!base::is_signed_decimal(text)) return refuse();
  // from_chars takes no leading "+"; the sign is checked by is_signed_decimal.
  const std::string_view digits = text.starts_with('+') ? std::string_view(text).substr(1) : text;
  double seconds = 0;
  const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  // The end pointer must reach the end of the text, or a number followed by other characters would
  // pass. Writing the last test as a negation refuses zero and negative numbers, and NaN too.
  if (parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size() ||
      !std::isfinite(seconds) || !(seconds > 0)) {
    return refuse();
  }
  // A duration of nanoseconds in 64 bits holds some 292 years; longer timeouts are refused
  // rather than wrapped.
  const double nanos = std::nearbyint(seconds * 1e9);
  // The 64-bit maximum is not exact as a double and rounds up to 2^63, one past the range, so
  // equality must be refused as well for the cast below to be defined.
  if (nanos >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) return refuse();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(nanos));
}

AppResult<WatchdogTimeouts> read_watchdog_timeouts(const EnvView& view) {
  auto heartbeat = BASE_TRY(parse_positive_seconds(view, "TESSALOOM_HEARTBEAT_TIMEOUT", 60));
  auto stall = BASE_TRY(parse_positive_seconds(view, "TESSALOOM_STALL_TIMEOUT", 1800));
  return WatchdogTimeouts{heartbeat, stall};
}

}  // namespace tessaloom
