#!/usr/bin/env bash
# million-digits.sh VELMOR: runs million-digits.vel ten times and checks each output against
# the digest of its known output (checked once against another language's big integers), so
# that a fault that appears only in some runs, under some pattern of collections, is seen.
set -u
velmor="$1"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
expected=c6aba1f470200bd2e2571a6e0779dabf0b65bd0d7f8b400ae0777fd401b94f48
for run in 1 2 3 4 5 6 7 8 9 10; do
  got=$("$velmor" "$here/million-digits.vel" | sha256sum | cut -d' ' -f1)
  status=${PIPESTATUS[0]}
  if [ "$status" -ne 0 ] || [ "$got" != "$expected" ]; then
    echo "run $run: status $status, output digest $got (expected $expected)" >&2
    exit 1
  fi
done
echo "10 runs, every output as expected"
