#!/usr/bin/env bash
# Builds the fuzz targets with clang in build/fuzz and runs each for 60 seconds on the
# committed corpus and on the behaviour tests' programs (fuzz/seed.sh); fails on any crash,
# hang, running out of memory or sanitizer report.
# Needs the Debian packages clang and libclang-rt-14-dev (the fuzzing runtime).
# Usage: fuzz/run-ci.sh [SECONDS]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
cd "$root"

if ! command -v clang++ > /dev/null; then
  echo "fuzz/run-ci.sh: clang++ not found (Debian package clang)" >&2
  exit 2
fi

CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMOR_FUZZ=ON \
  > build-fuzz-configure.log || { cat build-fuzz-configure.log >&2; exit 2; }
rm -f build-fuzz-configure.log
cmake --build build/fuzz --target fuzz_parse fuzz_eval fuzz_lsp fuzz_protocol

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Leak checking does not apply: most memory belongs to the collector, which it cannot see.
export ASAN_OPTIONS=detect_leaks=0
export UBSAN_OPTIONS=print_stacktrace=1
fuzz/seed.sh "$tmp/seed" > /dev/null
status=0
for target in parse eval lsp protocol; do
  mkdir -p "$tmp/$target/new" "$tmp/$target/artifacts"
  echo "== fuzz_$target for $seconds s"
  # New inputs go to the scratch directory first on the line; the others are only read. The
  # time limit per input only guards against hangs: the slowest inputs found (recursions that
  # raise a failure at every level) take about 20 s.
  if ! build/fuzz/fuzz/fuzz_$target -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2560 \
    -detect_leaks=0 -max_len=4096 -dict=fuzz/velmor.dict -print_final_stats=1 \
    -artifact_prefix="$tmp/$target/artifacts/" \
    "$tmp/$target/new" "fuzz/corpus/$target" "$tmp/seed" > "$tmp/$target/log" 2>&1; then
    status=1
    echo "FAILED: fuzz_$target"
    grep -v -e '^#' -e 'NEW_FUNC' "$tmp/$target/log" | tail -60
    for a in "$tmp/$target/artifacts"/*; do
      [ -e "$a" ] || continue
      echo "input $(basename "$a") (base64): $(base64 -w0 < "$a" | head -c 4000)"
    done
  fi
  grep -E '^#[0-9]+' "$tmp/$target/log" | tail -1
done
exit $status
