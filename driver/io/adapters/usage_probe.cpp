// The usage probe protocols: how each probe family asks its account for usage (a stream-json
// control request, an app-server JSON-RPC dialogue, a quota request through curl, an `about`
// record), how long it may take, and the words of every failure. The payloads themselves are
// read by the usage payload readers.
#include "driver/io/adapters/usage_probe.hpp"

#include <algorithm>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/json/json_writer.hpp"
#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"
#include "driver/domain/adapters/usage/payload_text.hpp"
#include "driver/domain/version/driver_version.hpp"
#include "driver/io/turn/live_process.hpp"

namespace bridlewick {

using base::Json;

namespace {

// `run_usage_probe` cuts longer timeouts down to this, which also keeps the addition to the
// current time in range.
constexpr auto kMaxProbeTimeout = std::chrono::seconds(3600);
// Sent with the request and compared in `is_claude_answer`, which is how the answer is told from
// the other lines of the stream.
constexpr std::string_view kClaudeRequestId = "bridlewick-usage-1";
constexpr std::string_view kDefaultCopilotApiBase = "https://api.github.com";
// Curl writes this after the response body, followed by the HTTP status; `probe_copilot` finds the
// end of the body by it.
constexpr std::string_view kStatusMarker = "bridlewick-http-status:";
// The order is the precedence. The probe and `read_probe_credential_env` both walk this list, so
// they name the same variable.
constexpr std::string_view kTokenVariables[] = {"COPILOT_GITHUB_TOKEN", "GH_TOKEN", "GITHUB_TOKEN"};

constexpr std::string_view kClaudeLabel = "claude-code's `get_usage` control request";
constexpr std::string_view kCodexLabel = "codex's `account/rateLimits/read`";
constexpr std::string_view kCursorLabel = "cursor's `about --format json`";

std::optional<std::string> process_env_value(const EnvSource& process, std::string_view name) {
  // An empty `process` function means the driver's real environment, read below.
  if (process) return process(name);
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The one shape of a failed probe: the message, with neither reset credits nor an authentication
// mode claimed.
UsageProbeOutcome probe_failed(std::string message) {
  UsageProbeOutcome outcome;
  outcome.availability = availability::ProbeFailed{std::move(message)};
  outcome.reset_credits = reset_credits::NoAnswer{};
  outcome.auth_mode = AuthMode::Unknown;
  return outcome;
}

// Invalid bytes are replaced rather than refused, and a line that is not JSON gives none, so the
// line handlers can pass over log output mixed into the stream.
std::optional<Json> parse_line(std::string_view bytes) {
  const std::string text = base::utf8_lossy(bytes);
  auto value = base::parse_json(base::trim_white_space(text));
  if (!value) return std::nullopt;
  return std::move(*value);
}

// The lines of a text split at line feeds, a carriage return before a line feed dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, which must outlive them. A final line feed adds no empty line:
  // `a\r\nb\n` gives `a` and `b`.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// One probe child from start to finish: the bytes written first (standard input closed after
// them unless `keep_stdin_open`, then closed when reading ends), standard output read line by
// line until `on_line` reports the answer, the output ends or the deadline passes.
struct ChildExchange {
  std::string program;
  std::string shown;  // the program's name in a spawn failure; the program itself when empty
  std::vector<std::string> args;
  // Variables taken from this child in addition to those the probe's input already unsets.
  std::vector<std::string> extra_unset;
  std::string stdin_bytes;
  bool keep_stdin_open = false;
};

// Failures are returned in the record, not as an error: `error` for a failed spawn, `timed_out`
// for a passed deadline. The answer itself reaches the caller through what `on_line` stores, so a
// record with neither set does not mean that one came.
ProbeRunRecord run_probe_child(const UsageProbeInput& input, const ChildExchange& exchange,
                               MonoClock::time_point deadline,
                               const std::function<bool(std::string_view line)>& on_line) {
  base::ChildSpec spec;
  spec.program = exchange.program;
  spec.args = exchange.args;
  spec.env_add = input.env.env;
  spec.env_remove = input.env.unset_env;
  spec.env_remove.insert(spec.env_remove.end(), exchange.extra_unset.begin(),
                         exchange.extra_unset.end());
  spec.cwd = input.cwd;
  spec.stdin_mode = base::ChildStdio::pipe;
  ProbeRunRecord record;
  auto spawned = spawn_child(std::move(spec), nullptr);
  if (!spawned) {
    record.error = fmt::format("failed to spawn `{}`: {}",
                               exchange.shown.empty() ? exchange.program : exchange.shown,
                               spawned.error().text);
    return record;
  }
  LiveProcess process = std::move(*spawned);
  base::StreamingChild& child = process.child();
  bool answered = false;  // the lines after the answer are only captured
  child.set_line_handler(
      [&](base::OutputStreamId stream, std::string_view line, MonoClock::time_point) {
        // After the answer `on_line` is not called again, so a later line cannot overwrite what it
        // stored. Lines on standard error are never offered to it.
        if (answered || stream != base::OutputStreamId::out) return false;
        answered = on_line(line);
        return answered;
      });
  // Written while the output drains, so this write cannot wait on a full output pipe; a
  // failed write is left to show in what the child answers.
  child.set_request(exchange.stdin_bytes, exchange.keep_stdin_open);
  base::RunUntil until;
  until.exit = false;  // an answer or the end of the output ends the exchange
  until.deadline = deadline;
  const auto ended = child.run(until);
  // Has to come before the wait: a child whose input was kept open may exit only when that input
  // ends, and would otherwise use up the grace period.
  child.process().stdin_pipe().reset();
  // Stays true unless the child is seen to exit by itself within the grace period. After a passed
  // deadline no grace is given.
  bool force = true;
  if (ended && *ended != base::StreamEnd::deadline_passed) {
    auto waited = child.process().wait_for(input.settings.exit_grace);
    force = !waited || !waited->has_value();
  } else {
    record.timed_out = true;
  }
  // The process is moved away here, so `child`, a reference into it, must not be used from this
  // line on.
  CapturedOutput output = finish_child(std::move(process), force);
  record.stdout_text = std::move(output.stdout_text);
  record.stderr_text = std::move(output.stderr_text);
  return record;
}

std::optional<std::string> first_set(const ProbeEnv& env, std::string_view name) {
  return lookup_probe_env(env, name);
}

// claude-code -----------------------------------------------------------------------------

bool is_claude_answer(const Json& value) {
  if (!value.is_object()) return false;
  const auto id_pointer = Json::json_pointer("/response/request_id");
  // The id is tested first, so control responses to other requests are passed over.
  if (!value.contains(id_pointer) || value.at(id_pointer) != kClaudeRequestId) return false;
  auto type = value.find("type");
  if (type == value.end() || *type != "control_response") return false;
  // The lookup by key on a constant value needs the key to exist, which the pointer test above has
  // shown.
  const Json& response = value["response"];
  if (!response.is_object()) return false;
  auto subtype = response.find("subtype");
  // An error response to our request is no answer either: reading goes on until the output ends,
  // and the probe is then described as unanswered.
  return subtype != response.end() && *subtype == "success" && response.contains("response");
}

// True for an answer that names a subscription and says limits are available, yet gives them as
// null, as in `{"subscription_type":"pro","rate_limits_available":true,"rate_limits":null}`. A
// payload without the `rate_limits` key does not count, nor does an availability other than a JSON
// true.
bool rate_limits_unloaded(const Json& payload) {
  if (!payload.is_object()) return false;
  auto subscription = payload.find("subscription_type");
  auto available = payload.find("rate_limits_available");
  auto limits = payload.find("rate_limits");
  return subscription != payload.end() && subscription->is_string() && available != payload.end() &&
         *available == true && limits != payload.end() && limits->is_null();
}

// Starts a new child for each attempt, up to three, as long as the answers come without loaded
// rate limits. All attempts share the one deadline, so asking again never extends the time the
// caller allowed.
UsageProbeOutcome probe_claude(const UsageProbeInput& input, MonoClock::time_point deadline,
                               std::uint64_t timeout_seconds) {
  ChildExchange exchange;
  exchange.program = input.binary;
  exchange.args = {"-p",
                   "--input-format",
                   "stream-json",
                   "--output-format",
                   "stream-json",
                   "--verbose",
                   "--tools",
                   "",
                   "--setting-sources",
                   "user"};
  // Doubled braces are the format library's escape for single ones. The line feed added below
  // completes the message, as the protocol is one JSON value per line.
  exchange.stdin_bytes = fmt::format(
      R"({{"type":"control_request","request_id":"{}","request":{{"subtype":"get_usage"}}}})",
      kClaudeRequestId);
  exchange.stdin_bytes += '\n';

  // The last answer without loaded limits, kept in case the next attempt gives none at all.
  std::optional<Json> held;
  std::size_t count = 0;
  while (true) {
    std::optional<Json> payload;
    ProbeRunRecord record = run_probe_child(input, exchange, deadline, [&](std::string_view line) {
      auto value = parse_line(line);
      if (!value || !is_claude_answer(*value)) return false;
      payload = std::move((*value)["response"]["response"]);
      return true;
    });
    if (!payload) {
      // An earlier answer says more than the silence of this attempt, so it is reported with a
      // note instead of a timeout or an exit.
      if (held) {
        return note_unloaded_rate_limits(read_claude_code_usage(*held), count,
                                         "; a further attempt produced no answer");
      }
      return describe_unanswered_probe(kClaudeLabel, record, timeout_seconds);
    }
    if (!rate_limits_unloaded(*payload)) return read_claude_code_usage(*payload);
    ++count;
    // Counts of 1 and 2 lead to another attempt; the third such answer is final and is reported as
    // given three times in a row.
    if (count > 2) return note_unloaded_rate_limits(read_claude_code_usage(*payload), count, "");
    // With no more than the pause left, the next child would start at or after the deadline, so
    // the answer at hand is reported now.
    if (deadline - MonoClock::now() <= input.settings.retry_pause) {
      return note_unloaded_rate_limits(read_claude_code_usage(*payload), count,
                                       "; the timeout left no room to ask again");
    }
    // The payload is moved, so this has to follow every use of it above.
    held = std::move(payload);
    std::this_thread::sleep_for(input.settings.retry_pause);
  }
}

// codex -----------------------------------------------------------------------------------

UsageProbeOutcome probe_codex(const UsageProbeInput& input, MonoClock::time_point deadline,
                              std::uint64_t timeout_seconds) {
  // The whole dialogue is written at once: the `initialize` request with id 1, the `initialized`
  // notification, which has no id, and the rate limit request with id 2. Nothing waits for the
  // first reply before the rest is sent.
  ChildExchange exchange;
  exchange.program = input.binary;
  exchange.args = {"app-server", "--disable", "plugins", "--stdio"};
  exchange.stdin_bytes = fmt::format(
      R"({{"jsonrpc":"2.0","id":1,"method":"initialize","params":{{"clientInfo":{{"name":"bridlewick","title":null,"version":"{}"}},"capabilities":null}}}})"
      "\n"
      R"({{"jsonrpc":"2.0","method":"initialized","params":{{}}}})"
      "\n"
      R"({{"jsonrpc":"2.0","id":2,"method":"account/rateLimits/read","params":null}})"
      "\n",
      driver_version());
  // Kept open so that the server does not see the end of its input before it has answered;
  // `run_probe_child` closes it afterwards.
  exchange.keep_stdin_open = true;
  std::optional<Json> answer;
  ProbeRunRecord record = run_probe_child(input, exchange, deadline, [&](std::string_view line) {
    auto value = parse_line(line);
    if (!value || !value->is_object()) return false;
    auto id = value->find("id");
    // The reply to `initialize` and the server's notifications are passed over. Any object with
    // the number 2 as its id ends the exchange, an error reply included, and goes to the reader as
    // it is; the string "2" does not match.
    if (id == value->end() || !id->is_number_integer() || *id != 2) return false;
    answer = std::move(*value);
    return true;
  });
  if (!answer) return describe_unanswered_probe(kCodexLabel, record, timeout_seconds);
  return read_codex_rate_limits(*answer);
}

// copilot ---------------------------------------------------------------------------------

bool is_loopback_http(std::string_view base) {
  constexpr std::string_view kHttp = "http://";
  if (!base.starts_with(kHttp)) return false;
  std::string_view host = base.substr(kHttp.size());
  host = host.substr(0, host.find('/'));
  // Only an all-digit tail is cut off as a port. `[::1]:8080` becomes `[::1]`, while a bare
  // `[::1]` keeps its last colon because `1]` is not all digits.
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon + 1);
    if (!port.empty() && std::all_of(port.begin(), port.end(), base::is_ascii_digit)) {
      host = host.substr(0, colon);
    }
  }
  // The whole host must match, so `localhost.example.com` is not loopback.
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

std::optional<std::uint16_t> read_status(std::string_view text) {
  // A leading plus sign is accepted, so `+200` reads as 200. Curl's `000`, written when no
  // response came, reads as 0 and is still a status.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (!base::is_ascii_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so the value never grows large enough to overflow its 32 bits,
    // however long the text is.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

struct CopilotProbe {
  UsageProbeOutcome outcome;
  // Returned with the outcome because the probe itself finds out which variable supplied the
  // token.
  AccountSelector selector;
};

CopilotProbe probe_copilot(const UsageProbeInput& input, MonoClock::time_point deadline,
                           std::uint64_t timeout_seconds) {
  std::optional<std::string> token;
  std::string_view token_variable;
  for (std::string_view name : kTokenVariables) {
    token = first_set(input.env, name);
    if (token) {
      token_variable = name;
      break;
    }
  }
  if (!token) {
    return {probe_failed(fmt::format(
                "no GitHub token to read Copilot quota with: set one of {}. Copilot's own stored "
                "OAuth login lives in the OS keyring, which bridlewick cannot read",
                fmt::join(kTokenVariables, ", "))),
            selector::Ambient{}};
  }
  // Holds the variable's name and not the token, so the selector can be passed on without the
  // secret.
  const AccountSelector selector = selector::EnvSecret{std::string(token_variable)};
  std::string base_url = first_set(input.env, "BRIDLEWICK_COPILOT_API_BASE")
                             .value_or(std::string(kDefaultCopilotApiBase));
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  const bool scheme_ok = base_url.starts_with("https://") || is_loopback_http(base_url);
  // The address is placed between double quotes in curl's configuration text, where a quote or a
  // line break would end the value and could begin another option. The same holds for the token
  // below.
  if (!scheme_ok || !is_forwardable_text(base_url)) {
    return {probe_failed(fmt::format(
                "{} must be an HTTPS URL (plaintext http:// only for a loopback host) with no "
                "quotes, backslashes, whitespace, or control characters (got `{}`)",
                "BRIDLEWICK_COPILOT_API_BASE", base_url)),
            selector};
  }
  // This message leaves the token out, while the one for the address shows the refused value.
  if (!is_forwardable_text(*token)) {
    return {probe_failed("the GitHub token contains quotes, backslashes, whitespace, or control "
                         "characters and cannot be forwarded safely"),
            selector};
  }
  ChildExchange exchange;
  exchange.program = input.settings.curl;
  exchange.shown = "curl";
  exchange.args = {"--config", "-"};
  // The token travels only in this text on curl's standard input, never in its arguments,
  // where any user of the host could read it.
  exchange.stdin_bytes = fmt::format(
      "url = \"{}/copilot_internal/user\"\n"
      "header = \"Authorization: Bearer {}\"\n"
      "header = \"Accept: application/json\"\n"
      "header = \"User-Agent: bridlewick/{}\"\n"
      "silent\n"
      "show-error\n"
      "write-out = \"\\n{}%{{http_code}}\\n\"\n"
      "\n",
      base_url, *token, driver_version(), kStatusMarker);
  // No line counts as the answer, because the whole body is needed; the exchange lasts until curl
  // closes its output or the deadline passes.
  ProbeRunRecord record =
      run_probe_child(input, exchange, deadline, [](std::string_view) { return false; });
  const std::string label = fmt::format("the Copilot quota request via `{}`", "curl");
  if (record.error) return {describe_unanswered_probe(label, record, timeout_seconds), selector};
  const std::vector<std::string_view> lines = split_lines(record.stdout_text);
  std::optional<std::size_t> status_index;
  // Searched from the end because curl writes the marker after the body; a body line that happens
  // to begin with the same text is not reached first.
  for (std::size_t i = lines.size(); i-- > 0;) {
    std::string_view line = lines[i];
    while (!line.empty() && base::is_json_white_space(line.front())) line.remove_prefix(1);
    if (base::trim_white_space(line).starts_with(kStatusMarker)) {
      status_index = i;
      break;
    }
  }
  std::optional<std::uint16_t> status;
  if (status_index) {
    std::string_view trimmed = base::trim_white_space(lines[*status_index]);
    status = read_status(trimmed.substr(kStatusMarker.size()));
  }
  // Without a readable status curl did not finish, and its first error line or the timeout
  // explains why.
  if (!status) return {describe_unanswered_probe(label, record, timeout_seconds), selector};
  std::string body;
  // Only the lines before the marker are the body. The line feed written ahead of the marker
  // separates the two and is not part of it: `{}`, a line feed and the marker line give the body
  // `{}`.
  for (std::size_t i = 0; i < *status_index; ++i) {
    if (i > 0) body.push_back('\n');
    body.append(lines[i]);
  }
  return {read_copilot_quota(*status, body), selector};
}

// cursor ----------------------------------------------------------------------------------

UsageProbeOutcome probe_cursor(const UsageProbeInput& input, MonoClock::time_point deadline,
                               std::uint64_t timeout_seconds) {
  ChildExchange exchange;
  exchange.program = input.binary;
  exchange.args = {"about", "--format", "json"};
  // The child runs without this key even when the driver's environment has it, so what it reports
  // is not based on the key.
  exchange.extra_unset = {"CURSOR_API_KEY"};
  // The record may span several lines, so no single line is tested and the complete output is
  // parsed afterwards.
  ProbeRunRecord record =
      run_probe_child(input, exchange, deadline, [](std::string_view) { return false; });
  if (!record.error) {
    // Parsed before the timeout is considered: a complete record printed by a child that then
    // failed to exit is still used.
    if (auto value = base::parse_json(base::trim_white_space(record.stdout_text))) {
      return read_cursor_about(*value);
    }
  }
  return describe_unanswered_probe(kCursorLabel, record, timeout_seconds);
}

}  // namespace

// Follows the environment a probe child is given: unset names come first, then the added pairs,
// then the driver's own environment. An empty value counts as no value throughout.
std::optional<std::string> lookup_probe_env(const ProbeEnv& env, std::string_view name) {
  if (std::find(env.unset_env.begin(), env.unset_env.end(), name) != env.unset_env.end()) {
    return std::nullopt;
  }
  // Walked backwards because the last pair of a name wins. An empty last pair ends the lookup, so
  // it hides both an earlier pair and the driver's own variable.
  for (auto it = env.env.rbegin(); it != env.env.rend(); ++it) {
    if (it->first != name) continue;
    if (it->second.empty()) return std::nullopt;
    return it->second;
  }
  auto value = process_env_value(env.process, name);
  if (!value || value->empty() || !base::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::optional<std::string> first_output_line(std::string_view text) {
  for (std::string_view line : split_lines(text)) {
    const std::string clean = sanitize_control_chars(line);
    const std::string_view trimmed = base::trim_white_space(clean);
    if (trimmed.empty()) continue;
    // The limit is in characters, so a multi-byte character is never cut in half. Equal byte
    // lengths mean that nothing was cut and no ellipsis is due.
    const std::string_view head = base::utf8_first_chars(trimmed, 300);
    if (head.size() == trimmed.size()) return std::string(trimmed);
    return std::string(head) + "\u2026";
  }
  return std::nullopt;
}

UsageProbeOutcome describe_unanswered_probe(std::string_view label, const ProbeRunRecord& record,
                                            std::uint64_t timeout_seconds) {
  // The order matters: a child that never started has no output to quote, and one that ran out of
  // time did not exit, so the last wording fits neither.
  if (record.error) return probe_failed(*record.error);
  if (record.timed_out) {
    return probe_failed(fmt::format(
        "{} did not answer within {}s (raise --timeout if the harness is slow to start)", label,
        timeout_seconds));
  }
  // Standard error is preferred, since a failing tool usually explains itself there; standard
  // output is read only when it has no line with text.
  std::string detail = first_output_line(record.stderr_text)
                           .or_else([&] { return first_output_line(record.stdout_text); })
                           .value_or("no output");
  return probe_failed(fmt::format("{} exited without an answer: {}", label, detail));
}

UsageProbeOutcome note_unloaded_rate_limits(UsageProbeOutcome outcome, std::size_t count,
                                            std::string_view suffix) {
  auto* failed = std::get_if<availability::ProbeFailed>(&outcome.availability);
  // Only an outcome the reader itself judged a failure gets the note; one it could use passes
  // unchanged.
  if (failed == nullptr) return outcome;
  const std::string times =
      count == 1 ? std::string("once") : fmt::format("{} times in a row", count);
  // A count of 3 with no suffix ends the message with "(answered so 3 times in a row)"; a count of
  // 1 says "once", followed by the suffix.
  failed->message = fmt::format("{} (answered so {}{})", failed->message, times, suffix);
  // What the reader took from the incomplete payload is cleared, so the outcome claims no more
  // than one made by `probe_failed`.
  outcome.plan.reset();
  outcome.reset_credits = reset_credits::NoAnswer{};
  outcome.auth_mode = AuthMode::Unknown;
  return outcome;
}

bool is_forwardable_text(std::string_view text) {
  if (text.empty()) return false;
  for (std::size_t pos = 0; pos < text.size();) {
    // Decoded as UTF-8 because most of the refused spaces lie outside ASCII. An invalid sequence
    // is refused before `pos` moves on, so the loop never continues from a bad step.
    const base::Utf8Step step = base::decode_utf8_at(text, pos);
    const char32_t c = step.code_point;
    // Refused are controls and the space, the double quote (0x22), the backslash (0x5C), DEL with
    // the controls up to 0x9F, and the Unicode spaces and line separators. A single quote passes.
    if (!step.valid || c <= 0x20 || c == 0x22 || c == 0x5C || (c >= 0x7F && c <= 0x9F) ||
        c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
        c == 0x202F || c == 0x205F || c == 0x3000) {
      return false;
    }
    pos += step.length;
  }
  return true;
}

// Names what selects the account without running a probe. For a configuration folder the selector
// carries the path; for a token it carries the variable's name alone.
AccountSelector read_probe_credential_env(UsageProbeKind family, const ProbeEnv& env) {
  switch (family) {
    case UsageProbeKind::ClaudeCode:
    case UsageProbeKind::Codex: {
      const char* name = family == UsageProbeKind::ClaudeCode ? "CLAUDE_CONFIG_DIR" : "CODEX_HOME";
      if (auto value = lookup_probe_env(env, name)) return selector::EnvPath{name, *value};
      return selector::Ambient{};
    }
    case UsageProbeKind::Copilot:
      for (std::string_view name : kTokenVariables) {
        if (lookup_probe_env(env, name)) return selector::EnvSecret{std::string(name)};
      }
      return selector::Ambient{};
    default:
      return selector::Ambient{};
  }
}

UsageProbeAnswer run_usage_probe(const UsageProbeInput& input) {
  const auto timeout = std::min<std::chrono::seconds>(input.timeout, kMaxProbeTimeout);
  // Fixed before the probe starts, so child starts, pauses and repeated attempts all count against
  // it.
  const auto deadline = MonoClock::now() + timeout;
  // The shortened timeout, so a failure message states the time that was really allowed.
  const auto seconds = static_cast<std::uint64_t>(timeout.count());
  switch (input.family) {
    case UsageProbeKind::ClaudeCode:
      return {probe_claude(input, deadline, seconds),
              read_probe_credential_env(input.family, input.env)};
    case UsageProbeKind::Codex:
      return {probe_codex(input, deadline, seconds),
              read_probe_credential_env(input.family, input.env)};
    case UsageProbeKind::Copilot: {
      // The selector comes from the probe instead of a second lookup, so it names the variable
      // whose token was used.
      CopilotProbe probe = probe_copilot(input, deadline, seconds);
      return {std::move(probe.outcome), std::move(probe.selector)};
    }
    case UsageProbeKind::Cursor:
      return {probe_cursor(input, deadline, seconds), selector::Ambient{}};
    // These two kinds start no child; they share the answer below, which differs only in its
    // reason.
    case UsageProbeKind::NoPlanQuota:
    case UsageProbeKind::NoHeadroomReader:
      break;
  }
  UsageProbeOutcome outcome;
  outcome.availability = availability::Unavailable{input.family == UsageProbeKind::NoPlanQuota
                                                       ? UnavailableReason::NoPlanQuota
                                                       : UnavailableReason::NoHeadroomReader};
  outcome.reset_credits = reset_credits::NoReader{};
  return {std::move(outcome), selector::Ambient{}};
}

}  // namespace bridlewick
