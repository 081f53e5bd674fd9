#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/cli/app_error.hpp"
#include "app/run/run_id.hpp"
#include "app/verbs/interrupt_outcome.hpp"

namespace tessaloom {

// Finds the run and its member, reads the member's turn-control record and, when a live turn is
// addressed there and neither the run nor the member has settled, asks the harness driver's
// executable to stop (and with `input`, redirect) that turn. Errors are those of the run store
// (an unreadable run, a member the run does not have), unchanged; everything past them is an
// outcome. The caller has checked the run id and the member name, and gives no blank input.
AppResult<InterruptOutcome> interrupt_member(const std::filesystem::path& runs_dir,
                                             const RunId& run_id, std::string_view member,
                                             const std::optional<std::string>& input,
                                             std::string_view program);

}  // namespace tessaloom
