// The driver report inside a harness member's report: checked to be representable, then written
// by the driver's own writer, in its key order.
#include "app/harness/driver_report.hpp"

#include <limits>

#include "base/text/utf8.hpp"
#include "bus/bounds/bounds.hpp"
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
      for (std::size_t i = 0; i < result.events->size(); ++i) {
        if (result.events->timing_marks(i).duration_beyond_u64) return false;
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

void write_driver_report_json(const bridlewick::RunReport& report,
                              const std::function<void(std::string_view)>& take) {
  if (!representable(report)) {
    take("null");
    return;
  }
  // The driver's writer makes every text well-formed UTF-8, so its JSON is the report as is.
  bridlewick::write_run_report_json(report, take);
}

std::vector<std::string> text_pieces(std::string_view text) {
  std::vector<std::string> pieces;
  while (!text.empty()) {
    std::string piece = quillmere::bound_head(text, quillmere::kBoundBytes).text;
    // Bytes that begin no character (text that is not UTF-8) are cut where the bound falls.
    if (piece.empty()) piece = std::string(text.substr(0, quillmere::kBoundBytes));
    text.remove_prefix(piece.size());
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

}  // namespace tessaloom
