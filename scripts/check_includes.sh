#!/usr/bin/env bash
# Checks that every quoted include names a file at that path from the repository root, and that
# no layer's library reaches a header of a layer above it or a test helper.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z --cached --others --exclude-standard '*.cpp' '*.hpp' |
  xargs -0 grep -Ho '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]*"' |
  sed 's/:[^"]*"\([^"]*\)"$/ \1/' |
  awk -v files="$(git ls-files --cached --others --exclude-standard '*.hpp' '*.h' '*.cpp' | tr '\n' ' ')" '
    BEGIN {
      m = split(files, list, " "); for (i = 1; i <= m; i++) exists[list[i]] = 1
      n = split("base bus driver judge app", order, " "); for (i = 1; i <= n; i++) rank[order[i]] = i }
    {
      file = $1; path = $2
      if (!(path in exists)) {
        print "check_includes: " file " includes \"" path "\", which is no file from the root" > "/dev/stderr"
        bad = 1; next
      }
      split(file, f, "/"); split(path, p, "/")
      if (!(f[1] in rank)) next
      if ((p[1] in rank) && rank[p[1]] > rank[f[1]]) {
        print "check_includes: " file " (layer " f[1] ") includes \"" path "\" of the layer above" > "/dev/stderr"
        bad = 1
      }
      if (file !~ /\/(tests|testing)\// && path ~ /\/(tests|testing)\//) {
        print "check_includes: library file " file " includes the test file \"" path "\"" > "/dev/stderr"
        bad = 1
      }
    }
    END { exit bad }'
