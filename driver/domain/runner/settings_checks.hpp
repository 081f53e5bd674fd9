#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "driver/domain/config/config_enums.hpp"
#include "driver/domain/harness/harness_descriptor.hpp"
#include "driver/domain/history/session_record.hpp"
#include "driver/domain/errors/driver_error.hpp"

namespace bridlewick {

struct FileConfig;

// One selected harness identity with its registry descriptor, in selection order.
struct Candidate {
  std::string identity;
  const HarnessDescriptor* descriptor = nullptr;
};

// A named session bound to one harness identity: where its record lives, the record when one
// exists, and whether the run continues it.
struct SessionBinding {
  std::string name;
  std::string slug;  // the name's slug, made once: it may hold a digest, which can fail
  std::string identity;
  std::string project;
  std::filesystem::path store_dir;
  std::filesystem::path session_file;
  std::optional<SessionRecord> record;
  std::optional<std::string> token;
  bool continuing = false;
};

// The folded settings the checks read. A run is a batch with more than one prompt, a
// multi-model run with more than one model.
struct RunShape {
  std::span<const Candidate> candidates;
  std::size_t prompt_count = 1;
  std::size_t model_count = 0;
  bool schema_set = false;
  RunMode run_mode = RunMode::Fallback;
  bool run_mode_explicit = false;  // set by the request or the configuration
  bool stream = false;
  std::optional<OutputFormat> explicit_format;
  PermissionMode mode = PermissionMode::Default;
  bool session_set = false;
  bool control = false;
  bool resume_set = false;
  bool fork = false;
  std::optional<std::uint64_t> timeout;
  std::optional<std::string> reasoning;

  bool batch() const { return prompt_count > 1; }
  bool multi_model() const { return model_count > 1; }
  // A fallback run is a chain unless one candidate continues a session or fans over prompts.
  bool chain() const {
    return run_mode == RunMode::Fallback && !(candidates.size() == 1 && (resume_set || batch()));
  }
};

// The identities joined with ", ".
std::string join_identities(std::span<const Candidate> candidates);

DriverResult<void> validate_chain_conflicts(const RunShape& shape);
DriverResult<std::optional<ControlMechanism>> validate_control(const RunShape& shape);
DriverResult<void> validate_multi_model(const RunShape& shape);
DriverResult<void> validate_batch(const RunShape& shape);
DriverResult<void> validate_resume(const RunShape& shape);
DriverResult<void> validate_fork(const RunShape& shape);
DriverResult<void> validate_session_format(const std::optional<SessionBinding>& binding,
                                           std::optional<OutputFormat> explicit_format);
DriverResult<void> validate_stream(const RunShape& shape);
DriverResult<void> validate_mode(const RunShape& shape);
DriverResult<void> validate_timeout(const RunShape& shape);
DriverResult<void> validate_reasoning(const RunShape& shape, const FileConfig& config);

// The registry ids with a control mechanism / a session-bearing format, joined with ", ".
std::string list_control_capable();
std::string list_session_capable();

// The harnesses whose control mechanism can continue a session (claude-control-request,
// codex-app-server), joined with ", ".
std::string list_session_continuing_control();

// The `control` of the descriptor at the name's position among the names; none without a name
// or when the name is not there.
std::optional<ControlMechanism> control_mechanism_of(const std::optional<std::string>& name,
                                                     std::span<const Candidate> candidates);

}  // namespace bridlewick
