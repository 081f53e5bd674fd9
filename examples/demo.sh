#!/usr/bin/env bash
# Validates and then runs the shipped example graph with the tessaloom binary given as the first
# argument. The graph's harness turns are answered by the stand-in in demo/bin, put first on
# PATH here, so no agent CLI is needed.
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 <path-to-tessaloom>" >&2
  exit 2
fi

binary="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
examples="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
export PATH="$examples/demo/bin:$PATH"
# The demo's runs are kept apart from the user's own unless a state directory is given.
export TESSALOOM_STATE_DIR="${TESSALOOM_STATE_DIR:-$(mktemp -d)}"

cd "$examples"
echo "\$ tessaloom validate demo.yaml"
"$binary" validate demo.yaml
echo "\$ tessaloom run demo.yaml --task 'Tidy the notes.'"
"$binary" run demo.yaml --task 'Tidy the notes.'
echo "\$ tessaloom history"
"$binary" history
