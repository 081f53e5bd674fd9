// Collecting secret values from an environment: the variables whose names say they hold one.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "base/text/utf8.hpp"
#include "bus/redact/secret_values.hpp"

// Gathers the values of environment variables whose names look secret into a `SecretValues`. Each
// entry is split into name and value, and the name alone decides whether the value is kept. The
// process environment is just one source: the same walk accepts any null-terminated array.
extern char** environ;

namespace quillmere {
namespace {

constexpr std::array<std::string_view, 8> kSecretNameMarkers{
    "TOKEN", "SECRET", "PASSWORD", "PASSWD", "CREDENTIAL", "APIKEY", "API_KEY", "PRIVATE_KEY",
};

bool names_a_secret(std::string_view name) {
  // Only ASCII letters are raised, whatever the locale. Markers match anywhere in the name, so
  // `my_token_2` counts through `TOKEN`.
  std::string upper(name);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; });
  return std::any_of(
      kSecretNameMarkers.begin(), kSecretNameMarkers.end(),
      [&](std::string_view marker) { return upper.find(marker) != std::string::npos; });
}

}  // namespace

SecretValues collect_secrets_from(const char* const* env) {
  std::vector<std::string> found;
  for (; env != nullptr && *env != nullptr; ++env) {
    const std::string_view entry = *env;
    // The first `=` splits the entry, so `API_KEY=a=b` yields the value `a=b`.
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = entry.substr(0, eq);
    const std::string_view value = entry.substr(eq + 1);
    if (!base::is_valid_utf8(name) || !base::is_valid_utf8(value)) continue;
    if (!names_a_secret(name)) continue;
    found.emplace_back(value);
  }
  return SecretValues(found);
}

SecretValues collect_env_secrets() {
  return collect_secrets_from(environ);
}

}  // namespace quillmere
