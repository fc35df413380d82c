#!/usr/bin/env bash
# signals.sh VELMOR: signals sent to a running script, one row each: the program, the signals,
# the status it must end with and what must have reached its standard output. Each row waits
# for the output it expects (the first 64 KiB, written when the buffer fills) before it sends
# anything, never for a fixed time; what comes after is still in the buffer when the signal
# arrives, and must not be lost.
. "$(dirname "${BASH_SOURCE[0]}")/setup.sh" "$1"

# Prints about 80 KiB, then "last" (held in the buffer), then computes as the variant says.
program() {
  cat <<EOF
let line(i) { "line " ~ i ~ " of a text long enough to fill the buffer" };
let loop(i, n) { if i == n then 0 else (print(line(i)); loop(i + 1, n)) };
loop(0, 1800);
print("last");
$1
EOF
}
program 'let spin(i) { spin(i + 1) }; spin(0)' > forever.vel
# One long multiplication after another: no call is reached for a second or more at a time.
program 'let sq(x) { sq(x * x) }; sq(7 * 100000000000000000000)' > builtin.vel
program 'let spin(i) { if i == 30000000 then 0 else spin(i + 1) }; spin(0); print("done")' > bounded.vel
for ((i = 0; i < 1800; i++)); do echo "line $i of a text long enough to fill the buffer"; done > lines.want
{ cat lines.want; echo last; } > last.want
{ cat lines.want; echo last; echo done; } > done.want

waitForOutput() {  # FILE: until it holds most of the first 64 KiB (the first write of a full buffer)
  for ((k = 0; k < 1200; k++)); do
    [ "$(stat -c %s "$1" 2> /dev/null || echo 0)" -ge 60000 ] && return 0
    sleep 0.05
  done
  return 1
}

# A shell without job control starts background commands with SIGINT ignored, and velmor
# keeps a SIGINT it was given ignored: rows that interrupt start it with the default action.
interruptible="exec perl -e '\$SIG{INT} = \"DEFAULT\"; exec @ARGV' --"

# NAME PROGRAM SIGNALS STATUS WANT [LAUNCH]: runs PROGRAM (through the shell words LAUNCH),
# sends SIGNALS in order once the output has started, and checks the status and the output.
row() {
  local name="$1" prog="$2" signals="$3" status="$4" want="$5" launch="${6:-$interruptible}"
  bash -c "$launch '$velmor' '$prog'" > "$name.out" 2> "$name.err" &
  local pid=$!
  if ! waitForOutput "$name.out"; then
    echo "$name: no output" >&2
    failed=1
  fi
  for s in $signals; do kill -"$s" "$pid" 2> /dev/null; done
  wait "$pid"
  local got=$?
  [ "$got" = "$status" ] || { echo "$name: status $got, expected $status" >&2; failed=1; }
  cmp -s "$name.out" "$want" || { echo "$name: output differs ($(wc -c < "$name.out") bytes)" >&2; failed=1; }
  [ -s "$name.err" ] && { echo "$name: standard error: $(head -c 300 "$name.err")" >&2; failed=1; }
}

row term forever.vel TERM 143 last.want
row hup forever.vel HUP 129 last.want
row int forever.vel INT 130 last.want
# The second Ctrl-C ends a script that has not reached a call since the first.
row int-twice builtin.vel "INT INT" 130 last.want
# A SIGINT ignored by the parent stays ignored.
row int-ignored bounded.vel INT 0 done.want "trap '' INT; exec"

# Interrupted while the script is still being opened (a FIFO nobody writes): status 130.
mkfifo fifo.vel
bash -c "$interruptible '$velmor' fifo.vel" > fifo.out 2> fifo.err &
pid=$!
for ((k = 0; k < 200; k++)); do
  grep -q '^State:.*S' "/proc/$pid/status" 2> /dev/null && grep -qi fifo "/proc/$pid/wchan" 2> /dev/null && break
  sleep 0.05
done
kill -INT "$pid"
wait "$pid"
got=$?
[ "$got" = 130 ] || { echo "fifo: status $got, expected 130" >&2; failed=1; }
[ -s fifo.err ] && { echo "fifo: standard error: $(head -c 300 fifo.err)" >&2; failed=1; }
[ -s fifo.out ] && { echo "fifo: standard output: $(head -c 300 fifo.out)" >&2; failed=1; }

exit $failed
