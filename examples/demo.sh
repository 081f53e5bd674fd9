#!/usr/bin/env bash
# Validates and then runs the shipped example graph with the tessaloom binary given as the first
# argument; the judge member's worker turns run through the bridlewick binary given as the second
# (else TESSALOOM_BRIDLEWICK_BIN, else `bridlewick` on PATH). The graph's harness turns and its
# judge are answered by the stand-ins in demo/bin, put first on PATH here, so no agent CLI is
# needed.
set -euo pipefail

if [[ $# -lt 1 || $# -gt 2 ]]; then
  echo "usage: $0 <path-to-tessaloom> [<path-to-bridlewick>]" >&2
  exit 2
fi

absolute() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
binary="$(absolute "$1")"
if [[ $# -eq 2 ]]; then
  export TESSALOOM_BRIDLEWICK_BIN="$(absolute "$2")"
fi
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
