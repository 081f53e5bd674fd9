#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace bridlewick {

// Why a project configuration file must not be trusted, or none. A project file can choose the
// program a turn runs and the variables it receives, so one that another user owns or may
// rewrite (a file planted above a shared scratch directory) is passed over. The file is
// examined through symbolic links, as it would be read.
std::optional<std::string> untrusted_config_reason(const std::filesystem::path& path,
                                                   unsigned owner_uid);

}  // namespace bridlewick
