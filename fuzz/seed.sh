#!/usr/bin/env bash
# Fills a seed directory for the fuzz targets from the behaviour tests' scripts and REPL
# sessions (every .vel and .in under tests/scripts), one file per distinct content.
# Usage: fuzz/seed.sh DIR   (default: fuzz/corpus/seed, which is not committed)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/fuzz/corpus/seed}
mkdir -p "$out"
find "$root/tests/scripts" -type f \( -name '*.vel' -o -name '*.in' \) -print0 |
  while IFS= read -r -d '' f; do
    sum=$(sha1sum < "$f" | cut -c1-16)
    cp "$f" "$out/$sum"
  done
echo "$(ls "$out" | wc -l) seeds in $out"
