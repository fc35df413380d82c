#!/usr/bin/env bash
# Soaks (benchmarks, not tests): peak resident memory must stay flat as the work grows.
#   bench/soak/run.sh [VELMOR]
# 1. churn.vel: 1, 3 and 10 million steps that each build and drop closures, tables and big
#    integers; the three peaks should be about equal.
# 2. A REPL session of 10,000 and of 100,000 inputs that bind nothing new; the peaks should be
#    about equal (memory bounded apart from what bindings hold).
# 3. A loop of tail calls that grows a string by 10,000 bytes a round, 500 and 1,000 rounds:
#    only the current string stays alive, so the peak follows the final string (5 and 10 MB),
#    not the sum of all of them.
# 4. A countdown by tail calls of 1, 10 and 100 million iterations: a loop by tail calls runs in
#    constant memory, so the three peaks should be about equal (and far below 64 MiB).
# 5. A non-tail recursion 1, 3 and 10 million deep: the peak grows with the depth, by the
#    memory of one level (about 140 bytes); 10 million levels must fit in 1.5 GiB.
set -eu
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
velmor="${1:-$here/../../build/release/velmor}"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

peak() {  # command... -> "seconds peak-KiB"
  /usr/bin/time -f "%e %M" "$@" 2>&1 >/dev/null | tail -1
}

echo "| soak | size | seconds | peak MiB |"
echo "|---|---:|---:|---:|"
for n in 1000000 3000000 10000000; do
  sed "s/NSTEPS/$n/" "$here/churn.vel" > "$tmp/churn.vel"
  read -r secs kib < <(peak "$velmor" "$tmp/churn.vel")
  echo "| churn | $n steps | $secs | $((kib / 1024)) |"
done
for n in 10000 100000; do
  {
    echo 'let square(x) { x * x }'
    for ((i = 0; i < n; i++)); do echo "square($i) + {a: $i}.a"; done
  } > "$tmp/session.in"
  read -r secs kib < <(peak "$velmor" < "$tmp/session.in")
  echo "| repl | $n inputs | $secs | $((kib / 1024)) |"
done
for n in 500 1000; do
  cat > "$tmp/grow.vel" <<EOF
let piece(n, s) { if n == 0 then s else piece(n - 1, s ~ "0123456789") };
let k = piece(1000, "");
let grow(i, s) { if i == 0 then s else grow(i - 1, s ~ k) };
print(grow($n, "") == "")
EOF
  read -r secs kib < <(peak "$velmor" "$tmp/grow.vel")
  echo "| tail loop | $n rounds | $secs | $((kib / 1024)) |"
done
for n in 1000000 10000000 100000000; do
  echo "let cd(n) { if n == 0 then \"done\" else cd(n - 1) }; print(cd($n))" > "$tmp/cd.vel"
  read -r secs kib < <(peak "$velmor" "$tmp/cd.vel")
  echo "| countdown | $n tail calls | $secs | $((kib / 1024)) |"
done
for n in 1000000 3000000 10000000; do
  echo "let sum(n) { if n == 0 then 0 else n + sum(n - 1) }; print(sum($n))" > "$tmp/sum.vel"
  read -r secs kib < <(peak "$velmor" "$tmp/sum.vel")
  echo "| deep | $n levels | $secs | $((kib / 1024)) |"
done
