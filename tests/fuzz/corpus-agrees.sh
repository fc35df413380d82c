#!/usr/bin/env bash
# Runs every program of a directory through velmor and through velmor-reference and fails on
# any difference in what they print or in their exit status. Only the raising file and line of
# failure texts and the identities of function values may differ (tests/normalise.sh). Left
# out: a program that reaches a limit of the machine (stack overflow, out of memory, the time
# limit: the fuzzers' programs are often endless loops and recursions, which the two
# evaluators stop at different points or not at all), and one whose output is not the same
# from one run to the next (random numbers).
# Usage: corpus-agrees.sh VELMOR VELMOR-REFERENCE DIR
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
velmor=$1
reference=$2
dir=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# check FILE WORKDIR: prints DIFFERENT and the difference, or nothing; "skip" when left out.
check() {
  # shellcheck source=../normalise.sh
  source "$here/../normalise.sh"
  local f=$1 w=$2
  # run BINARY OUT SECONDS: the normalised output in OUT and the status after it; false when
  # the run reached a limit.
  run() {
    timeout "$3" "$1" "$f" < /dev/null > "$2.raw" 2>&1
    local status=$?
    [ $status = 124 ] && return 1
    grep -q -e 'stack overflow: the computation nests too deeply' -e '\[??\] out of memory' \
      "$2.raw" && return 1
    { normalise < "$2.raw"; echo "status $status"; } > "$2"
  }
  if grep -q 'rand' "$f" || ! run "$velmor" "$w/a" 2 || ! run "$reference" "$w/b" 10; then
    echo skip
    return
  fi
  cmp -s "$w/a" "$w/b" && return
  echo "DIFFERENT: $f"
  diff "$w/a" "$w/b" | head -20
}
export -f check
export here velmor reference

jobs=$(nproc 2> /dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8
find "$dir" -maxdepth 1 -type f | sort | awk -v n="$jobs" '{ print > ("'"$tmp"'/list." NR % n) }'
for list in "$tmp"/list.*; do
  (
    w=$(mktemp -d -p "$tmp")
    while IFS= read -r f; do check "$f" "$w"; done < "$list" > "$list.out"
  ) &
done
wait
cat "$tmp"/list.*.out > "$tmp/all"
total=$(find "$dir" -maxdepth 1 -type f | wc -l)
skipped=$(grep -c '^skip$' "$tmp/all")
grep -v '^skip$' "$tmp/all"
echo "$((total - skipped)) programs compared, $skipped left out"
! grep -q '^DIFFERENT' "$tmp/all"
