#!/usr/bin/env bash
# Runs every fuzz target built in a fuzz build folder for a few seconds each, from its own growing
# corpus and the seed folders its source folder lists in `seeds`. Fails on the first target that
# finds a crash, a hang (an input that takes longer than FUZZ_TIMEOUT seconds, 2 by default) or
# an input that needs more than 2 GiB; the input is kept in the build folder as
# crash-<target>-crash-*, -timeout-* or -oom-*.
# Usage: scripts/fuzz.sh BUILD_DIR SECONDS
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?build folder}
seconds=${2:-25}
timeout=${FUZZ_TIMEOUT:-2}
# Seed folders below ../shared/testdata are read from the test suites the tests read: the folder
# TESSALOOM_TESTDATA_DIR names in the environment, else the one the build was configured with,
# else the copy beside the project. A seed folder that is not there is passed over with a line.
testdata=${TESSALOOM_TESTDATA_DIR:-$(sed -n 's/^TESSALOOM_TESTDATA_DIR:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)}
found=0
for exe in "$build"/fuzz/*_fuzz; do
  [ -x "$exe" ] || continue
  found=1
  name=$(basename "$exe" _fuzz)
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  if [ -f "fuzz/$name/seeds" ]; then
    while IFS= read -r line; do
      case "$line" in ''|'#'*) continue ;; esac
      if [ -n "$testdata" ] && [[ "$line" == ../shared/testdata/* ]]; then
        line="$testdata/${line#../shared/testdata/}"
      fi
      if [ -d "$line" ]; then
        seeds+=("$(cd "$line" && pwd)")
      else
        echo "fuzz/$name/seeds: no folder $line, passed over" >&2
      fi
    done < "fuzz/$name/seeds"
  fi
  echo "== fuzzing $name for ${seconds}s"
  (cd "$build" && "./fuzz/${name}_fuzz" -max_total_time="$seconds" -max_len=4096 \
    -timeout="$timeout" -rss_limit_mb=2048 -artifact_prefix=./crash-"$name"- \
    "corpus/$name" ${seeds[@]+"${seeds[@]}"})
done
[ "$found" = 1 ] || { echo "no fuzz targets in $build/fuzz" >&2; exit 1; }
