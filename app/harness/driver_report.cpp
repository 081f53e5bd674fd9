// The driver report inside a harness member's report: checked to be representable, then written
// in the driver's own key order.
#include "app/harness/driver_report.hpp"

#include <limits>

#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/text/utf8.hpp"
#include "driver/domain/runner/run_report_json.hpp"

namespace tessaloom {
namespace {

bool fits_u64(const std::optional<unsigned __int128>& ms) {
  return !ms || *ms <= std::numeric_limits<std::uint64_t>::max();
}

bool representable(const bridlewick::RunReport& report) {
  if (report.control && !base::is_valid_utf8(report.control->socket)) return false;
  for (const auto& result : report.results) {
    if (!fits_u64(result.duration_ms)) return false;
    if (result.events) {
      for (const auto& event : *result.events) {
        if (!fits_u64(event.duration_ms)) return false;
      }
    }
    if (result.telemetry) {
      if (const auto* measured = std::get_if<bridlewick::ProviderMeasured>(&*result.telemetry)) {
        if (!fits_u64(measured->model_ms) || !fits_u64(measured->tool_ms) ||
            !fits_u64(measured->time_to_first_token_ms)) {
          return false;
        }
      } else if (const auto* observed =
                     std::get_if<bridlewick::StdoutObserved>(&*result.telemetry)) {
        if (!fits_u64(observed->tool_ms)) return false;
      }
    }
  }
  return true;
}

}  // namespace

base::Json driver_report_value(const bridlewick::RunReport& report) {
  if (!representable(report)) return nullptr;
  // Text the driver kept that is not UTF-8 cannot be read back as JSON: the report is null.
  auto value = base::parse_json(bridlewick::run_report_to_json(report));
  if (!value) return nullptr;
  return std::move(*value);
}

}  // namespace tessaloom
