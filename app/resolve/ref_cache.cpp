// The reference cache of one run: every graph, configuration and persona reference read once,
// locally or over HTTPS, and remembered with its digest for the run's record.
#include "app/resolve/ref_cache.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/member_config/join_normalized.hpp"
#include "app/resolve/https_fetch.hpp"
#include "base/error/try.hpp"
#include "base/fs/file_read.hpp"
#include "base/text/utf8.hpp"

namespace tessaloom {
namespace {

// Turns a reference into a cached document. Both public resolvers go through `resolve`, which
// returns the entry already held under the reference's key or, on a miss, picks a reader by
// scheme. Each reader checks that the text is UTF-8 and has its digest taken before the document
// enters the cache. Only successes are stored, so a reference that failed is tried again when next
// asked for.
constexpr std::string_view kHttps = "https://";
constexpr std::string_view kHttp = "http://";

bool is_remote(std::string_view trimmed) {
  return trimmed.starts_with(kHttps) || trimmed.starts_with(kHttp);
}

// A local reference names different files under different bases, so the base is part of its key; a
// URL needs none. The NUL keeps the two parts apart: base `ab` with `c` and base `a` with `bc`
// would otherwise both give `abc`.
std::string cache_key(std::string_view reference, const std::optional<std::string>& base) {
  if (is_remote(base::trim_white_space(reference))) return std::string(reference);
  std::string key = base.value_or("");
  key += '\0';
  key += reference;
  return key;
}

// The directory of a path that was read: everything before its last component.
std::string parent_dir(const std::string& path) {
  // `conf/a.json` gives `conf`; a bare `a.json` gives the empty string, which still counts as a
  // directory in `resolve_named_ref`.
  return std::filesystem::path(path).parent_path().string();
}

std::expected<ResolvedDoc, std::string> read_local(std::string_view reference,
                                                   const std::optional<std::string>& base) {
  const std::string path = join_normalized(base, reference);
  // The same ceiling as a remote document, so a device or a huge file cannot exhaust memory.
  auto content = base::read_file_limited(path, kRefCeilingBytes);
  std::string error;
  if (!content) {
    error = content.error().text;
  } else if (!base::is_valid_utf8(*content)) {
    error = base::kNotUtf8Text;
  }
  if (!error.empty()) {
    return std::unexpected(
        fmt::format("cannot read {} ({}): {}", base::utf8_lossy(path), reference, error));
  }
  // Braced initialisers run left to right, so the digest is taken before the move empties
  // `content`. The member order of `ResolvedDoc` has to keep it so.
  ResolvedDoc doc{BASE_TRY(make_resolved_ref(std::string(reference), *content)),
                  std::move(*content), parent_dir(path)};
  return doc;
}

std::expected<ResolvedDoc, std::string> fetch_remote(std::string_view url,
                                                     const FetchSettings& settings) {
  const std::string shown = displayable_url(url);
  // The client's own texts may repeat the URL; only its displayable form may appear.
  const auto clean = [&](std::string text) {
    const std::string whole(url);
    // The search resumes after the replacement: when the URL has nothing to hide, `shown` equals
    // `whole`, and searching from `at` again would never end.
    for (std::size_t at = text.find(whole); at != std::string::npos;
         at = text.find(whole, at + shown.size())) {
      text.replace(at, whole.size(), shown);
    }
    return text;
  };
  auto roots = BASE_TRY(choose_trust_roots(settings.trust));
  // One byte over the ceiling is asked for so that a cut body can be told from one that just fits:
  // 4194304 bytes is still accepted, 4194305 shows there was more.
  auto body = https_get(url, roots, settings, kRefCeilingBytes + 1);
  if (!body) {
    const auto& failure = body.error();
    if (failure.stage == FetchFailure::Stage::body) {
      return std::unexpected(fmt::format("cannot read {}: {}", shown, clean(failure.text)));
    }
    return std::unexpected(fmt::format("cannot fetch {}: {}", shown, clean(failure.text)));
  }
  if (!base::is_valid_utf8(*body)) {
    return std::unexpected(fmt::format("cannot read {}: {}", shown, base::kNotUtf8Text));
  }
  if (body->size() > kRefCeilingBytes) {
    return std::unexpected(fmt::format(
        "{} answered more than the {}-byte ceiling a config ref is read under; it is not the "
        "document this graph names",
        shown, kRefCeilingBytes));
  }
  // The absent directory marks the document as remote; handed to `resolve_named_ref`, it becomes
  // `inside_remote`.
  ResolvedDoc doc{BASE_TRY(make_resolved_ref(shown, *body)), std::move(*body), std::nullopt};
  return doc;
}

std::expected<const ResolvedDoc*, std::string> resolve(RefCache& cache, std::string_view reference,
                                                       const std::optional<std::string>& base,
                                                       bool inside_remote) {
  const std::string_view trimmed = base::trim_white_space(reference);
  std::string key = cache_key(reference, base);
  if (auto found = cache.entries.find(key); found != cache.entries.end()) return &found->second;
  std::expected<ResolvedDoc, std::string> doc;
  if (trimmed.starts_with(kHttps)) {
    doc = fetch_remote(trimmed, cache.fetch);
  } else if (trimmed.starts_with(kHttp)) {
    return std::unexpected(fmt::format(
        "remote ref {} must use https: a config fetched in the clear is one an intermediary "
        "chooses",
        displayable_url(trimmed)));
  } else if (inside_remote) {
    return std::unexpected(fmt::format(
        "local ref {} is named inside a document fetched over https, and a fetched document may "
        "not read this machine's files: name it by its https:// URL instead",
        reference));
  } else {
    doc = read_local(reference, base);
  }
  auto [entry, inserted] = cache.entries.emplace(std::move(key), BASE_TRY(std::move(doc)));
  return &entry->second;
}

}  // namespace

std::expected<const ResolvedDoc*, std::string> resolve_ref(RefCache& cache,
                                                           std::string_view reference,
                                                           const std::optional<std::string>& base) {
  return resolve(cache, reference, base, false);
}

std::expected<const ResolvedDoc*, std::string> resolve_named_ref(
    RefCache& cache, std::string_view reference, const std::optional<std::string>& parent_dir) {
  return resolve(cache, reference, parent_dir, !parent_dir.has_value());
}

std::vector<ResolvedRef> collect_resolved_refs(const RefCache& cache) {
  std::vector<ResolvedRef> refs;
  refs.reserve(cache.entries.size());
  for (const auto& [key, doc] : cache.entries) refs.push_back(doc.resolved);
  // `unique` drops only neighbours, and the map is ordered by key, not by record. Equal records
  // arise when one reference is read under two bases and both files hold the same bytes, since the
  // origin is the reference as written.
  std::sort(refs.begin(), refs.end());
  refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
  return refs;
}

std::string displayable_url(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t authority_start = scheme_end + 3;
  const std::size_t authority_end = std::min(url.find_first_of("/?#", authority_start), url.size());
  std::string_view authority = url.substr(authority_start, authority_end - authority_start);
  // The last `@` ends the user information: `a@b@host` leaves `host`.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string out(url.substr(0, authority_start));
  out += authority;
  std::string_view rest = url.substr(authority_end);
  const std::size_t fragment = std::min(rest.find('#'), rest.size());
  const std::size_t query = rest.find('?');
  // A `?` opens a query only before the first `#`: `/a?k=1#f` becomes `/a#f`, while `/a#f?k` stays
  // whole. Without a `#`, `fragment` is the size of `rest` and the second piece is empty.
  if (query != std::string_view::npos && query < fragment) {
    out += rest.substr(0, query);
    out += rest.substr(fragment);
  } else {
    out += rest;
  }
  return out;
}

}  // namespace tessaloom
