#!/usr/bin/env bash
# Runs every fuzz target built in a fuzz build folder for a few seconds each, from its own growing
# corpus and the seed folders its source folder lists in `seeds`. Fails on the first target that
# finds a crash; the crashing input is kept as crash-* in the build folder.
# Usage: scripts/fuzz.sh BUILD_DIR SECONDS
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?build folder}
seconds=${2:-25}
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
      [ -d "$line" ] && seeds+=("$PWD/$line")
    done < "fuzz/$name/seeds"
  fi
  echo "== fuzzing $name for ${seconds}s"
  (cd "$build" && "./fuzz/${name}_fuzz" -max_total_time="$seconds" -max_len=4096 \
    -artifact_prefix=./crash-"$name"- "corpus/$name" ${seeds[@]+"${seeds[@]}"})
done
[ "$found" = 1 ] || { echo "no fuzz targets in $build/fuzz" >&2; exit 1; }
