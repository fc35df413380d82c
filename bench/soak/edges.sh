#!/usr/bin/env bash
# Inputs at the slow edges (benchmarks, not tests): each must take time linear (or n log n)
# in its size; prints seconds and peak memory at two sizes, so that a quadratic cost shows as
# a ratio far above the sizes' ratio.
#   bench/soak/edges.sh [VELMOR]
# line:    one long line typed into the REPL (a string literal of N bytes), from a pipe
# params:  a function of N parameters defined and called
# globals: N globals, then a REPL input (the names are what Tab completes from)
set -eu
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
velmor="${1:-$here/../../build/release/velmor}"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

measure() {  # NAME SIZE COMMAND...
  local name="$1" size="$2"
  shift 2
  /usr/bin/time -f "%e %M" -o "$tmp/time" "$@" > /dev/null 2>&1 || true
  read -r secs kib < "$tmp/time"
  printf '%-8s %10s  %6s s  %6d MiB\n' "$name" "$size" "$secs" $((kib / 1024))
}

for n in 10000000 100000000; do
  python3 -c "import sys; sys.stdout.write('\"' + 'x' * $n + '\" == \"\"\n')" > "$tmp/line.in"
  measure line "$n" sh -c "'$velmor' < '$tmp/line.in'"
done
for n in 10000 100000; do
  python3 -c "
n = $n
print('let f(' + ', '.join('p%d' % i for i in range(n)) + ') { p0 };')
print('print(f(' + ', '.join(str(i) for i in range(n)) + '))')" > "$tmp/params.vel"
  measure params "$n" "$velmor" "$tmp/params.vel"
done
for n in 10000 100000; do
  python3 -c "
for i in range($n): print('let g%d = %d;' % (i, i))" > "$tmp/globals.vel"
  measure globals "$n" sh -c "echo g1 | '$velmor' -l '$tmp/globals.vel'"
done
