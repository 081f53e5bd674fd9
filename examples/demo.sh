#!/usr/bin/env bash
# Validates the shipped example graph with the tessaloom binary given as the first argument.
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 <path-to-tessaloom>" >&2
  exit 2
fi

binary="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
examples="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

cd "$examples"
echo "\$ tessaloom validate demo.yaml"
"$binary" validate demo.yaml
