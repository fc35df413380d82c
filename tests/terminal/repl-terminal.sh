#!/usr/bin/env bash
# Drives the REPL in a real pseudo-terminal (tmux) and checks what the screen shows: typing
# and Enter, history, completion, multi-line input, Ctrl-C during a computation and at the
# prompt, Ctrl-D, and non-ASCII input.
set -u
velmor="$1"
session="velmor-test-$$"
socket=""
scenario=0
failures=0

# A UTF-8 locale that every Debian system has, so that non-ASCII keys reach the REPL.
export LC_ALL=C.UTF-8
tm() { tmux -u -L "$socket" "$@" 2>/dev/null; }
screen() { tm capture-pane -t "$session" -p -S -200; }
cleanup() { [ -n "$socket" ] && tm kill-server; }
trap cleanup EXIT

# Waits until the screen contains the text (a fixed string), for at most ten seconds. The
# screen as captured has no blanks at the ends of its lines.
wait_for() {
  for _ in $(seq 1 200); do
    if screen | grep -qF -- "$1"; then return 0; fi
    sleep 0.05
  done
  echo "timed out waiting for: $1"
  echo "---- screen ----"
  screen
  echo "----------------"
  return 1
}

# Each scenario starts its own REPL (or the given script); the shell after it reports the
# exit status.
start() {
  cleanup
  scenario=$((scenario + 1))
  socket="velmor-test-$$-$scenario"  # a server of its own for each scenario
  tm new-session -d -s "$session" -x 120 -y 50 "$velmor $*; echo \"EXIT=\$?\"; sleep 30"
  [ $# -gt 0 ] || wait_for ">>" || return 1
}

check() {  # name, then the command that must succeed
  local name="$1"
  shift
  if "$@"; then
    echo "ok: $name"
  else
    echo "FAILED: $name"
    failures=$((failures + 1))
  fi
}

line_then_history() {
  start || return 1
  tm send-keys -t "$session" 'let abcdef = 40 + 2' Enter
  wait_for $'\n42' || return 1
  tm send-keys -t "$session" Up Enter
  [ "$(screen | grep -c '^42$')" -ge 2 ] || wait_for "impossible: no second 42" || return 1
}

tab_completion() {
  start || return 1
  tm send-keys -t "$session" 'let abcdef = 7' Enter
  wait_for $'\n7' || return 1
  tm send-keys -t "$session" 'abcd' Tab
  wait_for ">> abcdef" || return 1
  tm send-keys -t "$session" '* 6' Enter
  wait_for $'\n42' || return 1
}

multi_line() {
  start || return 1
  tm send-keys -t "$session" 'let f(x) {' Enter
  wait_for $'{\n>>' || return 1
  tm send-keys -t "$session" 'x * 2 }' Enter
  wait_for "(function:" || return 1
  tm send-keys -t "$session" 'f(21)' Enter
  wait_for $'\n42' || return 1
}

# A multi-line input is one history entry: Up past f(21) recalls the whole definition, and
# Enter reads it again line by line (an error in its second line is reported at the line
# numbers of the new reading).
history_entry() {
  start || return 1
  tm send-keys -t "$session" 'let g(x) {' Enter
  wait_for $'{\n>>' || return 1
  tm send-keys -t "$session" 'x * nope }' Enter
  wait_for "(function:" || return 1
  tm send-keys -t "$session" 'g(1)' Enter
  wait_for "[<REPL>:2:5] 'nope' not found" || return 1
  tm send-keys -t "$session" Up Up Enter
  wait_for "(function:" || return 1
  tm send-keys -t "$session" 'g(2)' Enter
  wait_for "[<REPL>:5:5] 'nope' not found" || return 1
}

interrupt_computation() {
  start || return 1
  tm send-keys -t "$session" 'let keep = 42' Enter
  wait_for $'\n42' || return 1
  # A computation that runs for minutes without nesting deeply; it says when it has begun.
  tm send-keys -t "$session" 'let fib(n) { if n < 2 then n else fib(n - 1) + fib(n - 2) }' Enter
  wait_for "(function:" || return 1
  tm send-keys -t "$session" 'print("spinning"); fib(45)' Enter
  wait_for $'\nspinning' || return 1
  tm send-keys -t "$session" C-c
  wait_for "] interrupted" || return 1
  tm send-keys -t "$session" 'keep + 1' Enter
  wait_for $'\n43' || return 1
}

interrupt_prompt() {
  start || return 1
  tm send-keys -t "$session" 'let pending = fun(x) {' Enter
  wait_for $'{\n>>' || return 1
  tm send-keys -t "$session" 'x' C-c
  sleep 0.3
  # The pending input is gone: a complete input now evaluates on its own.
  tm send-keys -t "$session" '6 * 7' Enter
  wait_for $'\n42' || return 1
  screen | grep -q "pending" && ! screen | grep -q "^(function:" || return 1
}

ctrl_d() {
  start || return 1
  tm send-keys -t "$session" C-d
  wait_for "EXIT=0" || return 1
  # The line is ended first: what the shell prints next starts a line of its own.
  screen | grep -q '^EXIT=0$' || { screen; return 1; }
}

non_ascii() {
  start || return 1
  tm send-keys -t "$session" '"é ü λ" ~ "!"' Enter
  wait_for $'\né ü λ!' || return 1
}

script_interrupt() {
  local script
  script=$(mktemp --suffix=.vel)
  printf 'print("started");\nlet fib(n) { if n < 2 then n else fib(n - 1) + fib(n - 2) };\nfib(45)\n' > "$script"
  start "$script" || return 1
  wait_for "started" || return 1
  tm send-keys -t "$session" C-c
  wait_for "EXIT=130" || return 1
  rm -f "$script"
}

check "a line and Enter, then Up recalls it" line_then_history
check "Tab completes a global name" tab_completion
check "an input spread over two lines" multi_line
check "a multi-line input is one history entry" history_entry
check "Ctrl-C stops a computation and bindings stay" interrupt_computation
check "Ctrl-C at the prompt drops the pending input" interrupt_prompt
check "Ctrl-D ends the line, then the loop with status 0" ctrl_d
check "non-ASCII input arrives intact" non_ascii
check "Ctrl-C ends a script run with status 130" script_interrupt

total=9
echo "$((total - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
