#pragma once

#include <expected>
#include <filesystem>

#include "judge/config/resolved_config.hpp"
#include "judge/error/engine_error.hpp"

namespace vantorel {

struct JudgeEnvironment;

// Refuses a panel of two or more judges in which a `bridlewick` judge would run in a writable
// mode, unless its split sets `allow_writable_judges`; nested splits are checked within their own
// panels, skill runner first. A judge whose posture cannot be looked up is passed over.
std::expected<void, EngineError> check_panel_postures(const ResolvedProvider& provider,
                                                      const std::filesystem::path& directory,
                                                      const JudgeEnvironment& env);

}  // namespace vantorel
