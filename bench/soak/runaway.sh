#!/usr/bin/env bash
# Runaway recursions (benchmarks, not tests): each must end in the clean "stack overflow"
# error, status 1, within the memory of the machine; prints seconds and peak memory.
#   bench/soak/runaway.sh [VELMOR]
# value:      a non-tail recursion in @value that never stops
# operand:    the same through an operand of "+" (each level waits to add one)
# layer:      the same in a user-defined layer whose calls never repeat a key (memoised,
#             so every level keeps its key)
# lift-fails: the same where lifting the bottom value fails at every level (the failure is
#             swallowed and the call runs unmemoised)
set -eu
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
velmor="${1:-$here/../../build/release/velmor}"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cat > "$tmp/value.vel" <<'VEL'
let depth = fun(x) { let y = depth(x); y };
depth(1)
VEL
cat > "$tmp/operand.vel" <<'VEL'
let f(n) { 1 + f(n + 1) };
f(0)
VEL
cat > "$tmp/layer.vel" <<'VEL'
@@m(v) { v };
let depth = fun(x) { let y = depth(fun() { x }); y };
@m(depth(1))
VEL
cat > "$tmp/lift-fails.vel" <<'VEL'
@@m(v) { if _isbot(v) then "a" - "b" else v };
let depth = fun(x) { let y = depth(x); y };
@m(depth(1))
VEL

echo "| runaway | status | seconds | peak MiB | error |"
echo "|---|---:|---:|---:|---|"
for name in value operand layer lift-fails; do
  set +e
  /usr/bin/time -f "%e %M" -o "$tmp/time" "$velmor" "$tmp/$name.vel" > "$tmp/out" 2>&1
  status=$?
  set -e
  read -r secs kib < <(tail -1 "$tmp/time")
  err=$(sed -n 2p "$tmp/out" | sed 's/^\[[^]]*\] //')
  echo "| $name | $status | $secs | $((kib / 1024)) | $err |"
done
