#!/usr/bin/env bash
# Runs one example program and compares its standard output with the expected output, and
# checks that it ends with exit status 0. The example runs from its own directory, so the
# positions it prints are stable; the raising file and line of failure texts and the
# hexadecimal identities of function values are normalised.
# Usage: run-example.sh VELMOR EXAMPLE.vel EXPECTED.out
set -u
# shellcheck source=../normalise.sh
source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/../normalise.sh"
velmor="$1"
example="$2"
expected="$3"
# The programs run from another directory: make a relative interpreter path absolute.
case "$velmor" in */*) velmor="$(cd "$(dirname "$velmor")" && pwd)/$(basename "$velmor")" ;; esac


tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
(cd "$(dirname "$example")" && "$velmor" "$(basename "$example")" < /dev/null) > "$tmp/actual"
status=$?
normalise < "$tmp/actual" > "$tmp/actual.n"
normalise < "$expected" > "$tmp/expected.n"
if cmp -s "$tmp/expected.n" "$tmp/actual.n" && [ "$status" -eq 0 ]; then
  exit 0
fi
echo "FAILED: $example (exit status $status, expected 0)"
diff "$tmp/expected.n" "$tmp/actual.n"
exit 1
