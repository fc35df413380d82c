#!/usr/bin/env bash
# Checks the examples of the language guide. Every fenced block with the info string "vel"
# is a program; the next fenced block, which must have the info string "output", holds the
# exact standard output of running it as a script. Program N is run as example-N.vel (N
# counts the programs from 1) from a temporary directory, so positions in error reports are
# stable. The raising file and line of failure texts and the hexadecimal identities of
# function values are normalised on both sides. Every mismatching example is listed with a
# diff. Usage: run-guide.sh VELMOR GUIDE.md
set -u
# shellcheck source=../normalise.sh
source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/../normalise.sh"
velmor="$1"
guide="$2"
# The programs run from another directory: make a relative interpreter path absolute.
case "$velmor" in */*) velmor="$(cd "$(dirname "$velmor")" && pwd)/$(basename "$velmor")" ;; esac

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Split the guide into example-N.vel and example-N.out; report pairing mistakes.
awk -v dir="$tmp" '
  function fail(msg) { print FILENAME ":" FNR ": " msg > "/dev/stderr"; bad = 1 }
  inblock {
    if ($0 ~ /^```[ \t]*$/) {
      inblock = 0
      if (kind == "vel") { waiting = 1; close(file) }
      else if (kind == "output") close(file)
      next
    }
    if (kind == "vel" || kind == "output") print > file
    next
  }
  /^```/ {
    info = $0; sub(/^```[ \t]*/, "", info); sub(/[ \t]+$/, "", info)
    inblock = 1; kind = info
    if (waiting && kind != "output") fail("example " n " has no output block")
    if (!waiting && kind == "output") fail("output block without a vel block")
    if (kind == "vel") { n++; file = dir "/example-" n ".vel"; printf "" > file }
    if (kind == "output") { file = dir "/example-" n ".out"; printf "" > file }
    waiting = 0
    next
  }
  /^[ \t]*$/ { next }
  waiting { fail("example " n " is not followed by its output block"); waiting = 0 }
  END {
    if (waiting) fail("example " n " has no output block")
    if (inblock) fail("unterminated fenced block")
    print n + 0 > (dir "/count")
    exit bad
  }
' "$guide" || exit 1

count=$(cat "$tmp/count")
if [ "$count" -eq 0 ]; then
  echo "no examples found in $guide"
  exit 1
fi


failed=()
cd "$tmp" || exit 2
for i in $(seq 1 "$count"); do
  "$velmor" "example-$i.vel" < /dev/null > "actual-$i" 2> "stderr-$i"
  normalise < "actual-$i" > "actual-$i.n"
  normalise < "example-$i.out" > "expected-$i.n"
  if ! cmp -s "expected-$i.n" "actual-$i.n"; then
    failed+=("$i")
    echo "=== example $i differs (- expected, + actual):"
    sed 's/^/    /' "example-$i.vel"
    diff -u "expected-$i.n" "actual-$i.n" | tail -n +3
    [ -s "stderr-$i" ] && { echo "standard error:"; cat "stderr-$i"; }
  fi
done

if [ "${#failed[@]}" -gt 0 ]; then
  echo "FAILED: ${#failed[@]} of $count examples differ: ${failed[*]}"
  exit 1
fi
echo "all $count examples agree"
