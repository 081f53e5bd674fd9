// libFuzzer target for the readers of what llmlint prints: a run's verdict from its wait status
// (the input's first two bytes) and its standard output and error (the rest, split at the first
// NUL), the history id, the version line and the failure details.
// Built and run by `make fuzz` (see fuzz/CMakeLists.txt).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/text/utf8.hpp"
#include "judge/llmlint/llmlint_provider.hpp"

namespace {

using namespace vantorel;

void check(bool ok) {
  if (!ok) std::abort();
}

// A line read out of a text: not blank, trimmed, one line.
void check_line(const std::string& line) {
  check(!line.empty() && line.find('\n') == std::string::npos);
  check(base::trim_white_space(line) == line);
}

void check_verdict(int raw_status, std::string_view out, std::string_view err) {
  auto verdict = read_llmlint_verdict("judge", raw_status, out, err);
  if (!verdict) {
    const auto* failure = std::get_if<ProviderError::Provider>(&verdict.error().value);
    check(failure && failure->context == "judge" && !failure->message.empty());
    return;
  }
  const std::string report(base::utf8_lossy(out));
  if (const auto* pass = std::get_if<LlmlintVerdict::Pass>(&verdict->value)) {
    check_line(pass->summary);
    check(first_nonblank_line(report) == pass->summary);
    return;
  }
  const auto& fail = std::get<LlmlintVerdict::Fail>(verdict->value);
  check_line(fail.summary);
  check(report.starts_with(fail.report) && first_nonblank_line(fail.report) == fail.summary);
  check(base::trim_white_space(report.substr(fail.report.size())).empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int raw_status = data[0] | (data[1] << 8);
  const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::size_t nul = rest.find('\0');
  const std::string_view out = rest.substr(0, nul);
  const std::string_view err = nul == std::string_view::npos ? "" : rest.substr(nul + 1);

  check_verdict(raw_status, out, err);
  if (auto id = llmlint_history_id(err)) {
    check(!id->empty() && id->find_first_of("`\n") == std::string::npos);
  }
  if (auto line = first_nonblank_line(out)) check_line(*line);
  if (auto version = parse_version_triple(out)) {
    const auto [major, minor, patch] = *version;
    check(parse_version_triple(fmt::format("{}.{}.{}", major, minor, patch)) == version);
  }
  const std::string details = describe_llmlint_output(err, out);
  check(!details.empty() && base::is_valid_utf8(details));
  // Cut at 4096 characters, and the four of " […]" after them.
  check(base::utf8_char_count(details) <= 4096 + 4);
  check(!describe_llmlint_status(raw_status).empty());
  return 0;
}
