#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace bridlewick {

// `<id>[:<variant>]`, once parsed: the base is a registry id and the variant a valid name.
using HarnessIdentity = std::string;

inline constexpr std::string_view kVariantNamePattern = "[A-Za-z0-9][A-Za-z0-9_-]{0,63}";

// 1 to 64 ASCII letters, digits, "_" or "-", the first a letter or digit.
bool is_variant_name(std::string_view text);

// The name itself, or "invalid harness variant name `{}`; expected {}".
std::expected<std::string, std::string> check_variant_name(std::string_view text);

// The same word rule for a harness id recorded elsewhere; the error explains the rule.
std::expected<void, std::string> check_harness_id(std::string_view text);

// A copy of the text when its base is a registry id and its variant, if any, a valid name.
std::optional<HarnessIdentity> parse_harness_identity(std::string_view text);

// The text a record reader reports for a field that is no valid identity.
std::string make_harness_id_error();

// The text before the first ":" (the whole text when there is none).
std::string_view identity_base(std::string_view identity);

// The text after the first ":", or none.
std::optional<std::string> split_identity_variant(std::string_view identity);

// (base, variant) split at the first ":", or none when there is no ":".
std::optional<std::pair<std::string, std::string>> split_variant_selector(std::string_view text);

}  // namespace bridlewick
