#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessaloom {

// The path to read for `path` written in a document whose directory is `base`. Without a base,
// for an empty path or an absolute one, the path itself. Otherwise the base made absolute
// against the working directory, then the path's components ("." and empty ones dropped, ".."
// kept where it stands), joined with the base's own separator. Never fails.
std::string join_normalized(std::optional<std::string_view> base, std::string_view path);

}  // namespace tessaloom
