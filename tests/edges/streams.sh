#!/usr/bin/env bash
# streams.sh VELMOR: standard streams at their edges, one row each: what runs, its input, and
# the status, standard output and standard error it must give.
. "$(dirname "${BASH_SOURCE[0]}")/setup.sh" "$1"

# A script whose output fills a pipe many times over.
cat > big.vel <<'EOF'
let line(i) { "line " ~ i ~ " of a text long enough to fill a pipe many times over" };
let loop(i, n) { if i == n then 0 else (print(line(i)); loop(i + 1, n)) };
loop(0, 200000);
print("end")
EOF
printf '\xEF\xBB\xBFprint("after a byte-order mark");\nprint(x)\n' > bom.vel
printf 'print("\xEF\xBB\xBF inside a string is kept")\n' > inner.vel
printf 'print(1)\n' > one.vel

# Runs one row: NAME, the command (a shell line run in $work), the expected status, and files
# holding the expected standard output and standard error ("" for empty).
row() {
  local name="$1" command="$2" status="$3" out="$4" err="$5"
  bash -c "$command" > "$name.out" 2> "$name.err"
  local got=$?
  if [ "$got" != "$status" ]; then
    echo "$name: status $got, expected $status" >&2
    failed=1
  fi
  if ! cmp -s "$name.out" <(printf '%b' "$out"); then
    echo "$name: standard output differs: $(head -c 300 "$name.out")" >&2
    failed=1
  fi
  if ! cmp -s "$name.err" <(printf '%b' "$err"); then
    echo "$name: standard error differs: $(head -c 300 "$name.err")" >&2
    failed=1
  fi
}

# The expected output of big.vel, made without velmor.
for ((i = 0; i < 200000; i++)); do
  echo "line $i of a text long enough to fill a pipe many times over"
done > big.want
echo end >> big.want
bigsum=$(sha256sum < big.want)

nonblock='perl -MFcntl -e '"'"'fcntl(STDOUT, F_SETFL, O_NONBLOCK) or die; exec @ARGV'"'"
nonblockIn='perl -MFcntl -e '"'"'fcntl(STDIN, F_SETFL, O_NONBLOCK) or die; exec @ARGV'"'"

# Standard output set non-blocking, read slowly: every byte arrives.
row nonblocking-out "$nonblock '$velmor' big.vel | { sleep 0.2; sha256sum; }" 0 "$bigsum\n" ""
# Standard input set non-blocking, its writer late: the REPL waits for the line.
row nonblocking-in "{ sleep 0.2; echo '6 * 7'; } | $nonblockIn '$velmor'" 0 \
  "Welcome to Velmor 0.1.0\n>> 42\n>> " ""
# A full disk: the run ends at once with status 1 and one line on standard error.
row full "'$velmor' big.vel > /dev/full" 1 "" "velmor: write error: No space left on device\n"
# Standard output closed.
row closed "'$velmor' one.vel >&-" 1 "" "velmor: write error: Bad file descriptor\n"
# A byte-order mark at the start of a script is skipped: what follows it is line 1, column 1.
row bom "'$velmor' bom.vel" 1 \
  "after a byte-order mark\nvelmor.failure.RuntimeException@src/velmor/value.cpp(347): \n[bom.vel:2:7] 'x' not found in @value layer\n" ""
# Anywhere else it is an ordinary character.
row bom-inside "'$velmor' inner.vel" 0 "\xEF\xBB\xBF inside a string is kept\n" ""

exit $failed
