#!/usr/bin/env bash
# Runs one behaviour test: a Velmor script (NAME.vel) and/or a REPL session (NAME.in), and
# compares standard output and the exit status with NAME.out and NAME.status (default 0).
# Optional NAME.pre and NAME.args hold arguments, one per line, given before and after the
# script. Only the raising file and line of failure texts and the hexadecimal identities of
# function values are normalised.
set -u
# shellcheck source=../normalise.sh
source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/../normalise.sh"
velmor="$1"
case_path="$2"  # directory/NAME, without extension
dir=$(dirname "$case_path")
name=$(basename "$case_path")
cd "$dir" || exit 2

args=()
if [ -f "$name.pre" ]; then
  while IFS= read -r a || [ -n "$a" ]; do args+=("$a"); done < "$name.pre"
fi
[ -f "$name.vel" ] && args+=("$name.vel")
if [ -f "$name.args" ]; then
  while IFS= read -r a || [ -n "$a" ]; do args+=("$a"); done < "$name.args"
fi
input=/dev/null
[ -f "$name.in" ] && input="$name.in"


tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$velmor" "${args[@]}" < "$input" > "$tmp/actual" 2>&1
status=$?
expected_status=0
[ -f "$name.status" ] && expected_status=$(tr -d '[:space:]' < "$name.status")
normalise < "$tmp/actual" > "$tmp/actual.n"
normalise < "$name.out" > "$tmp/expected.n"
if cmp -s "$tmp/actual.n" "$tmp/expected.n" && [ "$status" = "$expected_status" ]; then
  exit 0
fi
echo "FAILED: $case_path (exit status $status, expected $expected_status)"
diff "$tmp/expected.n" "$tmp/actual.n" | head -60
exit 1
