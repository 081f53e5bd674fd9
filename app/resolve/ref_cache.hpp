#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/resolve/resolved_ref.hpp"
#include "app/resolve/trust_roots.hpp"

namespace tessaloom {

// The most a document named by a graph may hold, local or remote.
inline constexpr std::size_t kRefCeilingBytes = 4194304;

// How remote documents are fetched. The time-outs end a load whose server accepts the connection
// and then says nothing; tests shorten them.
struct FetchSettings {
  TrustEnv trust = startup_trust_env();
  std::chrono::milliseconds connect_timeout{30000};
  // A transfer slower than one byte a second for this long is abandoned.
  std::chrono::seconds low_speed_time{60};
};

// The documents resolved during one load, each read once. Entries are only ever added, so a
// pointer handed out by resolve_ref stays valid as long as the cache.
struct RefCache {
  std::map<std::string, ResolvedDoc, std::less<>> entries;
  FetchSettings fetch;
};

// The document a reference names: a local path read relative to `base` (see join_normalized),
// or an https:// URL. The first resolution reads it; later ones return the cached entry. The
// error is the whole message.
std::expected<const ResolvedDoc*, std::string> resolve_ref(RefCache& cache,
                                                           std::string_view reference,
                                                           const std::optional<std::string>& base);

// A reference written inside a document that was itself resolved, `parent_dir` being that
// document's `dir`: read relative to it, and, when the document came over HTTPS (no `dir`), only
// another https:// reference is accepted, so a fetched document can never make the program read
// a file of this machine.
std::expected<const ResolvedDoc*, std::string> resolve_named_ref(
    RefCache& cache, std::string_view reference, const std::optional<std::string>& parent_dir);

// Every resolved record of the cache, sorted, each distinct record once.
std::vector<ResolvedRef> collect_resolved_refs(const RefCache& cache);

// The URL as it may be shown and recorded: without user information and query string.
std::string displayable_url(std::string_view url);

}  // namespace tessaloom
