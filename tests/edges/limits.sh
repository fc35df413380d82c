#!/usr/bin/env bash
# limits.sh VELMOR: runs under limits on the process's memory (prlimit --as, --data), one row
# each: the limit, the program, and the status and first lines of output it must give. Under
# any limit of 256 MiB or more velmor starts; what no longer fits ends in the clean "stack
# overflow" or "out of memory" error with status 1, never an abort or a kill.
. "$(dirname "${BASH_SOURCE[0]}")/setup.sh" "$1"

printf 'print(6 * 7)\n' > small.vel
printf 'let f(n) { 1 + f(n + 1) };\nf(0)\n' > runaway.vel
printf 'let grow(s) { grow(s ~ s) };\ngrow("ab")\n' > strings.vel
printf 'let build(n, acc) { build(n + 1, {car: n * n, cdr: acc}) };\nbuild(0, {})\n' > tables.vel
printf 'let sum(n) { if n == 0 then 0 else n + sum(n - 1) };\nprint(sum(100000))\n' > deep.vel

# Errors as printed, with the place in velmor's sources that raised them left out.
overflow='velmor.failure.RuntimeException: \n[runaway.vel:1:16] stack overflow: the computation nests too deeply'
oom='velmor.failure.RuntimeException: \n[??] out of memory'
origins='s/\(velmor\.failure\.[A-Za-z]*\)@[^ ]*(\([0-9]*\)): /\1: /'

# LIMIT PROGRAM STATUS FIRST-LINES: the limit is prlimit's option and value.
row() {
  local limit="$1" prog="$2" status="$3" want="$4"
  local lines
  lines=$(printf '%b\n' "$want" | wc -l)
  timeout 120 prlimit "$limit" "$velmor" "$prog" 2> err | sed "$origins" > out
  local got=${PIPESTATUS[0]}
  if [ "$got" != "$status" ]; then
    echo "$limit $prog: status $got, expected $status" >&2
    failed=1
  fi
  if ! cmp -s <(head -n "$lines" out) <(printf '%b\n' "$want"); then
    echo "$limit $prog: output begins $(head -c 200 out)" >&2
    failed=1
  fi
  if [ -s err ]; then
    echo "$limit $prog: standard error: $(head -c 200 err)" >&2
    failed=1
  fi
}

for limit in --as=268435456 --as=4294967296 --as=10000000000 --data=1073741824; do
  row "$limit" small.vel 0 '42'
  row "$limit" deep.vel 0 '5000050000'
done
for limit in --as=1073741824 --data=1073741824; do
  row "$limit" runaway.vel 1 "$overflow"
  row "$limit" strings.vel 1 "$oom"
  row "$limit" tables.vel 1 "$oom"
done

# The REPL after running out of memory: the next input works, with the bindings made before.
printf 'Welcome to Velmor 0.1.0\n>> 5\n>> (function)\n>> %b\n>> 10\n>> (function)\n>> %b\n>> 6\n>> ' \
  "$oom" "$oom" > repl.want
for limit in --as=1073741824 --data=1073741824; do
  printf 'let keep = 5\nlet build(n, acc) { build(n + 1, {car: n * n, cdr: acc}) }\nbuild(0, {})\nkeep * 2\nlet grow(s) { grow(s ~ s) }\ngrow("ab")\nkeep + 1\n' |
    timeout 120 prlimit "$limit" "$velmor" 2> repl.err | sed "$origins; s/(function:[0-9a-f:]*)/(function)/" > repl.out
  got=${PIPESTATUS[1]}
  if [ "$got" != 0 ] || ! cmp -s repl.out repl.want || [ -s repl.err ]; then
    echo "$limit REPL: status $got, output: $(head -c 400 repl.out) $(head -c 200 repl.err)" >&2
    failed=1
  fi
done

exit $failed
