// The configuration layer read from BRIDLEWICK_* environment variables.
#include "driver/domain/config/env_layer.hpp"

#include <limits>
#include <vector>

#include <fmt/format.h>

#include "driver/domain/config/config_validation.hpp"
#include "base/text/utf8.hpp"
#include "base/text/ascii.hpp"
#include "base/error/try.hpp"

namespace bridlewick {

namespace {

// The pieces between commas, each trimmed of white space; empty pieces are kept.
std::vector<std::string_view> comma_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  while (true) {
    const std::size_t comma = text.find(',');
    // With no comma left, `comma` is npos and `substr` takes the whole rest, so the last piece is
    // pushed before the return. "a, ,b" gives "a", "" and "b", and a text without commas gives one
    // piece.
    pieces.push_back(base::trim_white_space(text.substr(0, comma)));
    if (comma == std::string_view::npos) return pieces;
    text.remove_prefix(comma + 1);
  }
}

// Changes only the bytes A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters
// pass through as they are.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Accepts one optional leading "+" and then digits only. A lone "+", a "-", inner or outer white
// space, or a number above `max` gives none.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!base::is_ascii_digit(c)) return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests `value * 10 + digit <= max` without computing it, since that sum could wrap around.
    // With `max` 255 and `value` 25, digit 5 gives (255 - 5) / 10 = 25 and passes, while digit 6
    // gives 249 / 10 = 24 and is refused. `max` must be at least 9, or the subtraction itself
    // would wrap.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Keeps three outcomes apart: none when the variable counts as not set, the number, or a refusal
// that quotes the text as it was given.
EnvRead<std::uint64_t> read_unsigned(const EnvSource& env, std::string_view name,
                                     std::uint64_t max) {
  auto text = read_env_text(env, name);
  if (!text) return std::nullopt;
  if (auto value = parse_unsigned(*text, max)) return value;
  return std::unexpected(
      fmt::format("`{}` must be {}, got `{}`", name, "a non-negative integer", *text));
}

// A plain function pointer, so a parser must have exactly this signature; a lambda with captures
// does not convert to it.
template <class T>
using Parse = std::optional<T> (*)(std::string_view);

// `parse` alone decides which words are accepted, and `expected` only fills the message. A word
// added to one must be added to the other, or the refusal lists the wrong choices.
template <class T>
EnvRead<T> read_word(const EnvSource& env, std::string_view name, Parse<T> parse,
                     std::string_view expected) {
  auto text = read_env_text(env, name);
  if (!text) return std::nullopt;
  if (auto value = parse(*text)) return value;
  return std::unexpected(fmt::format("`{}` must be one of {}, got `{}`", name, expected, *text));
}

// Reads one variable into one field; the first refusal stops the build.
template <class T, class F>
bool take(std::optional<std::string>& failure, std::optional<T>& field, EnvRead<F> read) {
  // A failure already recorded is kept, so the first one is the one reported.
  if (failure) return false;
  if (!read) {
    failure = std::move(read.error());
    return false;
  }
  // The outer layer is success or refusal, the inner one set or unset. An unset variable leaves
  // the field untouched and still returns true, so that the chain in build_env_layer goes on.
  if (*read) field = std::move(**read);
  return true;
}

}  // namespace

// Every reader here goes through this function, so the text they parse, and quote in their
// refusals, is non-empty valid UTF-8.
std::optional<std::string> read_env_text(const EnvSource& env, std::string_view name) {
  std::optional<std::string> value = env(name);
  if (!value || value->empty() || !base::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// Letter case is ignored, so "TRUE" is true, but " true" is refused because of its space. The
// refusal quotes the original text, not the lowered copy.
EnvRead<bool> parse_env_bool(const EnvSource& env, std::string_view name) {
  auto text = read_env_text(env, name);
  if (!text) return std::nullopt;
  std::string lower = ascii_lower(*text);
  if (lower == "true" || lower == "1") return true;
  if (lower == "false" || lower == "0") return false;
  return std::unexpected(fmt::format("`{}` must be `true` or `false`, got `{}`", name, *text));
}

// Empty pieces are dropped after trimming, so "a, ,b" gives two entries. A text of commas alone
// gives a list that is set but empty, which is not the same as an unset field.
EnvRead<StringList> parse_env_list(const EnvSource& env, std::string_view name) {
  auto text = read_env_text(env, name);
  if (!text) return std::nullopt;
  StringList out;
  for (std::string_view piece : comma_pieces(*text)) {
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

EnvRead<std::uint32_t> parse_env_u32(const EnvSource& env, std::string_view name) {
  // A refusal returns from here at once. The limit passed in makes the narrowing cast below
  // lossless.
  auto value = BASE_TRY(read_unsigned(env, name, std::numeric_limits<std::uint32_t>::max()));
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

EnvRead<std::uint64_t> parse_env_u64(const EnvSource& env, std::string_view name) {
  return read_unsigned(env, name, std::numeric_limits<std::uint64_t>::max());
}

// The field is 64 bits wide, but the limit is that of `std::size_t`, which is lower on a platform
// with 32-bit sizes.
EnvRead<std::uint64_t> parse_env_max_parallel(const EnvSource& env, std::string_view name) {
  return read_unsigned(env, name, std::numeric_limits<std::size_t>::max());
}

EnvRead<RunMode> parse_env_run_mode(const EnvSource& env, std::string_view name) {
  return read_word<RunMode>(env, name, parse_run_mode, "`parallel`, `fallback`");
}

EnvRead<OutputFormat> parse_env_output_format(const EnvSource& env, std::string_view name) {
  return read_word<OutputFormat>(env, name, parse_output_format, "`text`, `json`, `stream-json`");
}

EnvRead<PermissionMode> parse_env_permission_mode(const EnvSource& env, std::string_view name) {
  auto text = read_env_text(env, name);
  if (!text) return std::nullopt;
  if (auto mode = parse_permission_mode(*text)) return mode;
  std::string detail = fmt::format("must be one of {}, got `{}`", permission_mode_names(), *text);
  return std::unexpected(fmt::format("`{}` {}", name, detail));
}

// Unlike parse_env_list, this hands empty pieces on to parse_history_label, so a trailing comma
// makes one more label to parse. The first label refused ends the read.
EnvRead<HistoryLabels> parse_history_labels(const EnvSource& env, std::string_view name) {
  auto text = read_env_text(env, name);
  if (!text) return std::nullopt;
  HistoryLabels out;
  for (std::string_view piece : comma_pieces(*text)) {
    auto label = BASE_TRY(parse_history_label(piece));
    // When a key comes twice, the later value replaces the earlier one.
    out.insert_or_assign(std::move(label.first), std::move(label.second));
  }
  return out;
}

std::expected<std::optional<FileConfig>, std::string> build_env_layer(const EnvSource& env) {
  FileConfig c;
  std::optional<std::string> failure;
  // The `&&` chain is used for its short circuit: once a take returns false, the later variables
  // are not even read, and the value of the whole expression is dropped. The order of the lines
  // therefore decides which of several bad variables is reported. Plain texts are wrapped in
  // EnvRead because read_env_text has no refusal of its own.
  take(failure, c.all, parse_env_bool(env, "BRIDLEWICK_ALL")) &&
      take(failure, c.harnesses, parse_env_list(env, "BRIDLEWICK_HARNESSES")) &&
      take(failure, c.exclude, parse_env_list(env, "BRIDLEWICK_EXCLUDE")) &&
      take(failure, c.model, EnvRead<std::string>(read_env_text(env, "BRIDLEWICK_MODEL"))) &&
      take(failure, c.models, parse_env_list(env, "BRIDLEWICK_MODELS")) &&
      take(failure, c.system, EnvRead<std::string>(read_env_text(env, "BRIDLEWICK_SYSTEM"))) &&
      take(failure, c.reasoning,
           EnvRead<std::string>(read_env_text(env, "BRIDLEWICK_REASONING"))) &&
      take(failure, c.bypass, parse_env_bool(env, "BRIDLEWICK_BYPASS")) &&
      take(failure, c.mode, parse_env_permission_mode(env, "BRIDLEWICK_MODE")) &&
      take(failure, c.timeout, parse_env_u64(env, "BRIDLEWICK_TIMEOUT")) &&
      take(failure, c.output_format, parse_env_output_format(env, "BRIDLEWICK_OUTPUT_FORMAT")) &&
      take(failure, c.stream, parse_env_bool(env, "BRIDLEWICK_STREAM")) &&
      take(failure, c.schema_file,
           EnvRead<std::string>(read_env_text(env, "BRIDLEWICK_SCHEMA_FILE"))) &&
      take(failure, c.schema_max_retries, parse_env_u32(env, "BRIDLEWICK_SCHEMA_MAX_RETRIES")) &&
      take(failure, c.server_overloaded_max_retries,
           parse_env_u32(env, "BRIDLEWICK_SERVER_OVERLOADED_MAX_RETRIES")) &&
      take(failure, c.max_parallel, parse_env_max_parallel(env, "BRIDLEWICK_MAX_PARALLEL")) &&
      take(failure, c.run_mode, parse_env_run_mode(env, "BRIDLEWICK_RUN_MODE")) &&
      take(failure, c.require_available, parse_env_bool(env, "BRIDLEWICK_REQUIRE_AVAILABLE")) &&
      take(failure, c.history, parse_env_bool(env, "BRIDLEWICK_HISTORY")) &&
      take(failure, c.history_dir,
           EnvRead<std::string>(read_env_text(env, "BRIDLEWICK_HISTORY_DIR"))) &&
      take(failure, c.history_pointer_file,
           EnvRead<std::string>(read_env_text(env, "BRIDLEWICK_HISTORY_POINTER_FILE"))) &&
      take(failure, c.history_labels, parse_history_labels(env, "BRIDLEWICK_HISTORY_LABELS"));
  if (failure) return std::unexpected(std::move(*failure));
  // Compares with a default record. A variable that sets an empty list still counts as set, so
  // such a layer is kept and validated.
  if (file_config_is_empty(c, FileConfig{})) return std::nullopt;
  // The readers above judge each variable alone; this check sees the finished layer, so it must
  // come after the whole chain.
  if (auto refusal = validate_file_config(c)) return std::unexpected(std::move(*refusal));
  return c;
}

}  // namespace bridlewick
