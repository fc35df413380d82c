#!/usr/bin/env bash
# Large and hostile inputs, made at test time instead of being stored: a 100 MB script, long
# integer and string literals, deep nesting, million-cell lists, a long REPL line, closed
# standard streams, memory running out and an unreadable script. Each case checks the exact output, the exit
# status and that nothing goes to standard error. Time limits below only guard against hangs.
# Usage: large-inputs.sh VELMOR
set -u
export LC_ALL=C
velmor=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp" || exit 2
failed=0

fail() {
  echo "FAILED: $*"
  failed=1
}

# run NAME ARGS...: runs the interpreter, keeping NAME.out, NAME.err and NAME.status.
run() {
  local name=$1
  shift
  timeout 300 "$velmor" "$@" > "$name.out" 2> "$name.err" < "${stdin:-/dev/null}"
  echo $? > "$name.status"
}

# expect NAME STATUS EXPECTED-OUTPUT-FILE
expect() {
  local name=$1 status=$2 want=$3
  [ "$(cat "$name.status")" = "$status" ] || fail "$name: exit status $(cat "$name.status"), expected $status"
  [ -s "$name.err" ] && fail "$name: wrote to standard error: $(head -c 300 "$name.err")"
  cmp -s "$name.out" "$want" ||
    fail "$name: output differs ($(wc -c < "$name.out") bytes): $(head -c 300 "$name.out")"
}

# repeat COUNT TEXT: TEXT written COUNT times, without a separator.
repeat() { head -c "$(($1 * ${#2}))" < <(yes "$2" | tr -d '\n'); }

printf 'print("before");\n' > before.lib

# A 100 MB script: statements between long comment lines with multibyte characters, so the
# reader walks 100 MB while the program stays about a hundred thousand statements long.
{
  printf 'let x = 0;\n'
  line="let x = x + 1; # $(repeat 140 'abcdé€😀')"
  yes "$line" | head -n 100000
  printf 'print(x);\n'
} > big.vel
[ "$(wc -c < big.vel)" -ge 100000000 ] || fail "big.vel is smaller than 100 MB"
run big big.vel
echo 100000 > big.want
expect big 0 big.want

# A function of 70,000 parameters, more than an instruction's short count holds: called with
# all of them, and with two (the arity error must count what was passed).
{
  printf 'let f('
  seq -f 'p%g' 0 69999 | paste -sd, -
  printf ') { p69999 - p1 };\nprint(f('
  seq 0 69999 | paste -sd, -
  printf '));\nprint(f(1, 2))\n'
} > params.vel
run params params.vel
printf '69998\nvelmor.failure.RuntimeException@src/velmor/reference.cpp(19): \n[params.vel:5:7] 70000 arguments required but 2 passed\n' > params.want
expect params 1 params.want

# An integer literal of a million digits, printed back. Run three times: printing it once
# crashed about one run in three when the collector did not scan GMP's scratch memory.
{ printf 'print('; repeat 1000000 7; printf ');\n'; } > int.vel
{ repeat 1000000 7; printf '\n'; } > int.want
for attempt in 1 2 3; do
  run int int.vel
  expect int 0 int.want
done

# A ten-megabyte string literal, printed back and compared with itself.
{ printf 'let s = "'; repeat 10000000 x; printf '";\nprint(s);\nprint(s == s ~ "");\n'; } > str.vel
{ repeat 10000000 x; printf '\n1\n'; } > str.want
run str str.vel
expect str 0 str.want

# A million nested parentheses: the value, or the clean error for a program nested too deeply.
{ printf 'print('; repeat 1000000 '('; printf 1; repeat 1000000 ')'; printf ');\n'; } > paren.vel
run paren -l before.lib paren.vel
if [ "$(cat paren.status)" = 1 ]; then
  printf 'before\nvelmor.failure.ParseException@' > paren.head
  cmp -s paren.head <(head -c "$(wc -c < paren.head)" paren.out) &&
    grep -q 'the program nests too deeply to be parsed' paren.out ||
    fail "paren: status 1 without the nesting error: $(head -c 300 paren.out)"
  [ -s paren.err ] && fail "paren: wrote to standard error"
else
  printf 'before\n1\n' > paren.want
  expect paren 0 paren.want
fi

# Lists of a million cells: printed (only the size of the text is compared), compared with ==
# and <, and used as a memo key, which hashes them and compares them with an equal list.
cat > list.vel <<'EOF'
let build(n, acc) { if n == 0 then acc else build(n - 1, {car: n, cdr: acc}) };
@@m(v) { if _isbot(v) then "bottom" else v };
let first = fun(l) { @value k = l; @value(print("computed")); @value(k.car) };
let main = fun() {
  let a = build(1000000, {});
  let b = build(1000000, {});
  print(a == b);
  print(a < b);
  print(a == b.cdr);
  print(@m(first(a)));
  print(@m(first(b)));
  print(a)
};
main();
EOF
run list list.vel
{
  printf '1\n0\n0\ncomputed\n1\n1\n'
  printf '['
  seq -s ', ' 1 1000000 | tr -d '\n'
  printf ']\n'
} > list.want
expect list 0 list.want

# A REPL line of ten megabytes, then ordinary lines that see its binding.
{ printf 'let s = "'; repeat 10000000 y; printf '"\ns == s\nexit\n'; } > line.in
{ printf 'Welcome to Velmor 0.1.0\n>> '; repeat 10000000 y; printf '\n>> 1\n>> '; } > line.want
stdin=line.in run line
expect line 0 line.want

# Standard output closed early: the reader of the pipe takes one line and goes; the pipeline
# ends. By default SIGPIPE ends velmor silently; with SIGPIPE ignored, the failed write ends
# the run at once with status 1 and one line on standard error.
cat > many.vel <<'EOF'
let loop(i) { if i == 100000 then 0 else (print("line " ~ i); loop(i + 1)) };
loop(0);
EOF
for pipe in default ignored; do
  got=$(
    [ "$pipe" = ignored ] && trap '' PIPE
    timeout 60 "$velmor" many.vel 2> "pipe-$pipe.err" | head -n 1
  )
  [ "$got" = "line 0" ] || fail "pipe ($pipe SIGPIPE): head read '$got'"
  if [ "$pipe" = default ]; then
    [ -s "pipe-$pipe.err" ] && fail "pipe ($pipe SIGPIPE): standard error: $(head -c 300 "pipe-$pipe.err")"
  else
    [ "$(cat "pipe-$pipe.err")" = "velmor: write error: Broken pipe" ] ||
      fail "pipe ($pipe SIGPIPE): standard error: $(head -c 300 "pipe-$pipe.err")"
  fi
done

# Standard input closed: the REPL greets, prompts once and ends normally.
timeout 60 "$velmor" > closed.out 2> closed.err <&-
echo $? > closed.status
printf 'Welcome to Velmor 0.1.0\n>> ' > closed.want
expect closed 0 closed.want

# Running out of memory at the REPL: the failure is reported on standard output, nothing goes
# to standard error, and the loop goes on with the bindings it had. The collector's own limit
# (GC_MAXIMUM_HEAP_SIZE, read by libgc) stands in for a machine out of memory.
cat > oom.in <<'VEL'
let s = "xxxxxxxxxx"
let grow(t, n) { if n == 0 then t else grow(t ~ t, n - 1) }; 0
let big = grow(s, 40)
s ~ "!"
VEL
GC_MAXIMUM_HEAP_SIZE=200000000 timeout 300 "$velmor" < oom.in > oom.raw 2> oom.err
echo $? > oom.status
sed -E 's/(velmor\.[A-Za-z.]+)@[^ ()]+\([0-9]+\): /\1@FILE(LINE): /' < oom.raw > oom.out
printf 'Welcome to Velmor 0.1.0\n>> xxxxxxxxxx\n>> 0\n>> velmor.failure.RuntimeException@FILE(LINE): \n[??] out of memory\n>> xxxxxxxxxx!\n>> ' > oom.want
expect oom 0 oom.want

# An unreadable script. Root reads every file whatever its mode, so there is nothing to see
# as root; as anyone else the script is reported and the library's output stays.
printf 'print("never");\n' > locked.vel
chmod 000 locked.vel
if [ "$(id -u)" != 0 ]; then
  run locked -l before.lib locked.vel
  printf 'before\nvelmor.failure.RuntimeException@' > locked.head
  cmp -s locked.head <(head -c "$(wc -c < locked.head)" locked.out) &&
    grep -q '^\[??\] cannot read locked.vel: Permission denied$' locked.out ||
    fail "locked: $(head -c 300 locked.out)"
  [ "$(cat locked.status)" = 1 ] || fail "locked: exit status $(cat locked.status), expected 1"
else
  echo "locked: not checked when running as root"
fi
chmod 600 locked.vel

exit $failed
