// libFuzzer target for the judge configuration reader: the input as the YAML text of a
// configuration, and each provider entry that reads checked as the configuration check would.
// A refusal is a configuration error that says the configuration could not be read; a leading
// byte-order mark changes nothing. Built and run by `make fuzz` (see fuzz/CMakeLists.txt).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "judge/config/judge_config.hpp"
#include "judge/posture/config_validation.hpp"

namespace {

using namespace vantorel;

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = parse_judge_config(text);
  if (!text.starts_with(kByteOrderMark)) {
    check(parse_judge_config(std::string(kByteOrderMark) + std::string(text)) == config);
  }
  if (!config) {
    check(config.error().configuration_text().starts_with("could not parse config: "));
    return 0;
  }
  if (auto resolved = resolve_provider_config(config->provider, ProviderPosition::top_level);
      !resolved) {
    check(!resolved.error().empty());
  }
  if (config->provider.judges) (void)check_judge_labels(*config->provider.judges);
  return 0;
}
