#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/member_config/member_configs.hpp"
#include "app/program/app_error.hpp"

namespace tessaloom {

// What a composition lays over a referenced harness configuration, each optional.
struct ComposeOverrides {
  std::optional<std::string> model;                  // pinned to the chain's one harness family
  std::optional<std::string> mode;                   // the top-level `mode`
  std::optional<std::filesystem::path> scratch_dir;  // env.TESSALOOM_SCRATCH_DIR
};

// A harness configuration as it is written into a member directory.
struct ComposedHarnessConfig {
  std::string text;
  std::optional<std::string> persona_label;
};

// Reads the referenced TOML document and writes it back with its relative paths rebased onto its
// own directory and the overrides set; everything else (comments and layout included) is kept
// byte for byte. A document fetched over HTTPS without overrides comes back unchanged.
AppResult<ComposedHarnessConfig> compose_harness_config(const std::string& reference,
                                                        const std::optional<std::string>& persona,
                                                        const ComposeOverrides& overrides,
                                                        const MemberConfigRequest& request,
                                                        RefCache& cache);

// Sets `model` in the table of the one harness family the document's `harnesses` chain runs;
// refuses a chain that is missing, empty, not all strings or spans several families.
AppResult<std::string> check_harness_chain(const std::string& text, const std::string& reference,
                                           const std::string& model);

// The member's task: its own (with `{task}` filled in from version 4 on), else the run's.
AppResult<std::string> compose_member_task(const std::optional<std::string>& task,
                                           const MemberConfigRequest& request);

// Whether a single-agent member's run streams, from its written configuration; refuses a
// `schema_file` that is not a path, a `stream` that is not a boolean, and both together.
AppResult<bool> harness_no_stream(const std::string& text, const std::string& reference);

}  // namespace tessaloom
