#!/usr/bin/env bash
# Benchmark suite: Velmor against Lua 5.4, Python 3 and Guile 3.
#
#   bench/run.sh [-n RUNS] [-p PROG,PROG...] [-t SECONDS] [-m KIB] [--no-probe] [--probe-only]
#
#   -n RUNS       timed runs per program and language (default 5); the median is reported
#   -p LIST       only these programs (comma separated; default: all)
#   -t SECONDS    time limit of one benchmark run (default 600)
#   -m KIB        address-space cap of every run, in KiB (default: 24 GiB, or less when the
#                 machine has less memory available)
#   --no-probe    skip the recursion depth probe
#   --probe-only  run only the recursion depth probe
#
# The interpreter is copied to bench/out/velmor first and the copy is what runs.
# Every program runs once untimed first (this also fills Guile's compilation cache), then
# RUNS times under /usr/bin/time, the languages taking turns. Outputs must be identical across languages; a difference
# is reported as MISMATCH. Results go to standard output and to bench/out/results.md; the
# outputs of all runs stay in bench/out/runs/.
#
# Environment: VELMOR=path uses that interpreter instead of building build/release/velmor;
# PROBE_DEPTHS="N N ..." replaces the depths the probe tries.

set -u
set -o pipefail

BENCH="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$BENCH/.." && pwd)"
OUT="$BENCH/out"

RUNS=5
ONLY=""
TLIMIT=600
MEMCAP=""
PROBE=1
BENCHES=1
PROBE_TIMEOUT=60
PROBE_DEPTHS="${PROBE_DEPTHS:-10000 100000 500000 1000000 2000000 5000000 10000000}"

PROGRAMS="fib fib_macro deep lists tree strings prepend join bigint digitsum bigmul fibbig closures sort memo startup parse chain"
LANGS="velmor lua python guile"

usage() { sed -n '2,22p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit "${1:-0}"; }

while [ $# -gt 0 ]; do
  case "$1" in
    -n) RUNS="$2"; shift 2 ;;
    -p) ONLY="$2"; shift 2 ;;
    -t) TLIMIT="$2"; shift 2 ;;
    -m) MEMCAP="$2"; shift 2 ;;
    --no-probe) PROBE=0; shift ;;
    --probe-only) BENCHES=0; shift ;;
    -h|--help) usage 0 ;;
    *) echo "run.sh: unknown option $1" >&2; usage 2 >&2 ;;
  esac
done
case "$RUNS" in ''|*[!0-9]*|0) echo "run.sh: -n needs a positive number" >&2; exit 2 ;; esac
if [ -n "$ONLY" ]; then PROGRAMS="$(echo "$ONLY" | tr ',' ' ')"; fi

log() { echo "== $*" >&2; }

# ---------------------------------------------------------------- peers and tools
PYTHON=/usr/bin/python3
LUA=lua5.4
GUILE=guile-3.0
TIME=/usr/bin/time

have() { command -v "$1" >/dev/null 2>&1; }

missing=""
have "$LUA" || missing="$missing lua5.4"
[ -x "$PYTHON" ] || missing="$missing python3"
have "$GUILE" || missing="$missing guile-3.0"
[ -x "$TIME" ] || missing="$missing time"
if [ -n "$missing" ]; then
  if [ "$(id -u)" = 0 ] && have apt-get; then
    log "installing:$missing"
    (apt-get update -qq && apt-get install -y -qq $missing) >&2 || log "apt-get failed"
  else
    log "missing:$missing (run as root to install them); those columns will read 'missing'"
  fi
fi
[ -x "$TIME" ] || { echo "run.sh: /usr/bin/time is required (Debian package 'time')" >&2; exit 1; }

lang_available() {
  case "$1" in
    velmor) [ -x "$VELMOR" ] ;;
    lua) have "$LUA" ;;
    python) [ -x "$PYTHON" ] ;;
    guile) have "$GUILE" ;;
  esac
}

# ---------------------------------------------------------------- velmor
if [ -z "${VELMOR:-}" ]; then
  VELMOR="$ROOT/build/release/velmor"
  log "building velmor (release)"
  if ! (cd "$ROOT" && cmake --preset release >/dev/null && cmake --build build/release --target velmor >/dev/null); then
    if [ -x "$VELMOR" ]; then
      log "WARNING: building velmor failed; timing the existing $VELMOR"
    else
      echo "run.sh: building velmor failed (./dev.sh run installs the build dependencies)" >&2
      exit 1
    fi
  fi
fi
[ -x "$VELMOR" ] || { echo "run.sh: no interpreter at $VELMOR" >&2; exit 1; }
# Run a private copy, so that a rebuild during the run cannot swap the binary under it.
mkdir -p "$OUT"
VELMOR_SOURCE="$VELMOR"
cp "$VELMOR" "$OUT/velmor.tmp" && mv -f "$OUT/velmor.tmp" "$OUT/velmor" || { echo "run.sh: cannot copy $VELMOR" >&2; exit 1; }
VELMOR="$OUT/velmor"

# ---------------------------------------------------------------- limits
if [ -z "$MEMCAP" ]; then
  MEMCAP=$((24 * 1024 * 1024))
  avail=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null || echo 0)
  # Velmor reserves a 4 GiB stack without committing it, so the cap counts that as well.
  if [ "${avail:-0}" -gt 0 ] && [ $((avail + 4 * 1024 * 1024)) -lt "$MEMCAP" ]; then
    MEMCAP=$((avail + 4 * 1024 * 1024))
  fi
fi

mkdir -p "$OUT/runs" "$OUT/gen" "$OUT/probe" "$OUT/cache"
export XDG_CACHE_HOME="$OUT/cache"   # Guile's compiled files

ext_of() { case "$1" in velmor) echo vel ;; lua) echo lua ;; python) echo py ;; guile) echo scm ;; esac; }

# Prints the command line that runs FILE in LANG; PROGRAM selects Guile's mode.
command_for() {
  local lang="$1" file="$2" prog="$3"
  case "$lang" in
    velmor) echo "$VELMOR $file" ;;
    lua) echo "$LUA $file" ;;
    python) echo "$PYTHON $file" ;;
    guile)
      # The parse benchmark measures reading a large program, which Guile's compiler would
      # hide behind its cache (and compiling 10 MB takes very long): run it interpreted.
      if [ "$prog" = parse ]; then echo "$GUILE --no-auto-compile $file"; else echo "$GUILE $file"; fi ;;
  esac
}

# run_once TAG TIMEOUT DIR CMD... : runs CMD in DIR with the caps, stdout to $OUT/runs/TAG.out,
# stderr to TAG.err. Sets R_STATUS (exit status; 124 on timeout), R_SECS (wall seconds) and
# R_KB (peak resident KiB).
run_once() {
  local tag="$1" tmo="$2" dir="$3"; shift 3
  local t0 t1
  t0=$EPOCHREALTIME
  ( cd "$dir" || exit 126
    ulimit -v "$MEMCAP" 2>/dev/null
    exec timeout --kill-after=5 "$tmo" "$TIME" -f "%e %M" -o "$OUT/runs/$tag.time" "$@" \
      >"$OUT/runs/$tag.out" 2>"$OUT/runs/$tag.err" )
  R_STATUS=$?
  t1=$EPOCHREALTIME
  R_SECS=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
  R_KB=$(awk 'END { print $NF }' "$OUT/runs/$tag.time" 2>/dev/null)
  case "$R_KB" in ''|*[!0-9]*) R_KB=0 ;; esac
}

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END {
  if (NR == 0) { print "" } else if (NR % 2) { print v[(NR + 1) / 2] } else { printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 } }'; }

hash_of() { sha256sum "$1" | cut -c1-16; }

# The most informative line of a failed run's report. Velmor writes its error reports to
# standard output, the peers to standard error, so both are searched.
why_failed() {
  local tag="$1" st="$2"
  if [ "$st" = 124 ] || [ "$st" = 137 ]; then echo "timeout"; return; fi
  local text line
  text=$(cat "$OUT/runs/$tag.err" "$OUT/runs/$tag.out" 2>/dev/null | grep -v '^;;;' | grep -v '^Command ' | grep -v '^[[:space:]]*$')
  line=$(echo "$text" | grep -m1 -i -E 'overflow|out of memory|bad_alloc|killed|signal|segmentation|abort|nests too deeply')
  [ -n "$line" ] || line=$(echo "$text" | grep -m1 -i -E 'error|exception')
  [ -n "$line" ] || line=$(echo "$text" | head -1)
  line="$line (exit status $st)"
  echo "$line" | sed 's/^\[[^]]*\] //' | cut -c1-110
}

declare -A SECS KB STATUS HASH NOTE

# ---------------------------------------------------------------- benchmarks
if [ "$BENCHES" = 1 ]; then
  case " $PROGRAMS " in
    *" parse "*)
      log "generating the parse programs"
      "$PYTHON" "$BENCH/gen_parse.py" "$OUT/gen" || { echo "run.sh: gen_parse.py failed" >&2; exit 1; } ;;
  esac
  case " $PROGRAMS " in
    *" chain "*)
      # Velmor only: there is no chain.lua, chain.py or chain.scm, so those cells read "—".
      log "generating the chain program"
      "$PYTHON" "$BENCH/gen_chain.py" "$OUT/gen" || { echo "run.sh: gen_chain.py failed" >&2; exit 1; } ;;
  esac

  # The timed runs go round the languages (run 1 of every language, then run 2, ...), so
  # that a change in the machine's load during a program spreads over all its columns.
  # fib_macro joins the round of fib, against which it is compared.
  declare -A CMD DIR TIMES MEMS REF
  in_list() { case " $2 " in *" $1 "*) return 0 ;; esac; return 1; }
  for prog in $PROGRAMS; do
    if [ "$prog" = fib_macro ] && in_list fib "$PROGRAMS"; then continue; fi
    cells=""
    for lang in $LANGS; do cells="$cells $prog.$lang"; done
    if [ "$prog" = fib ] && in_list fib_macro "$PROGRAMS"; then cells="$cells fib_macro.velmor"; fi
    if [ "$prog" = fib_macro ]; then cells="fib_macro.velmor"; fi
    live=""
    for key in $cells; do
      p="${key%.*}"; lang="${key#*.}"
      if ! lang_available "$lang"; then STATUS[$key]=missing; continue; fi
      ext=$(ext_of "$lang")
      case "$p" in
        parse|chain) file="$OUT/gen/$p.$ext"; dir="$OUT/gen" ;;
        *) file="$BENCH/$p.$ext"; dir="$BENCH" ;;
      esac
      if [ ! -f "$file" ]; then STATUS[$key]=none; continue; fi
      CMD[$key]="$(command_for "$lang" "$file" "$p")"; DIR[$key]="$dir"
      log "$p / $lang: warm-up"
      read -r -a cmd <<<"${CMD[$key]}"
      run_once "$key.warm" "$TLIMIT" "$dir" "${cmd[@]}"
      if [ "$R_STATUS" != 0 ]; then
        STATUS[$key]=fail; NOTE[$key]=$(why_failed "$key.warm" "$R_STATUS")
        log "$p / $lang: FAILED (${NOTE[$key]})"
        continue
      fi
      REF[$key]=$(hash_of "$OUT/runs/$key.warm.out"); TIMES[$key]=""; MEMS[$key]=""
      live="$live $key"
    done
    for k in $(seq 1 "$RUNS"); do
      log "$prog: timed run $k of $RUNS"
      still=""
      for key in $live; do
        read -r -a cmd <<<"${CMD[$key]}"
        run_once "$key.$k" "$TLIMIT" "${DIR[$key]}" "${cmd[@]}"
        if [ "$R_STATUS" != 0 ]; then
          STATUS[$key]=fail; NOTE[$key]="run $k: $(why_failed "$key.$k" "$R_STATUS")"
          log "$key: FAILED (${NOTE[$key]})"
          continue
        fi
        if [ "$(hash_of "$OUT/runs/$key.$k.out")" != "${REF[$key]}" ]; then
          NOTE[$key]="output differs between runs"; log "$key: output differs between runs!"
        fi
        TIMES[$key]="${TIMES[$key]} $R_SECS"; MEMS[$key]="${MEMS[$key]} $R_KB"
        still="$still $key"
      done
      live="$still"
    done
    for key in $live; do
      STATUS[$key]=ok; HASH[$key]=${REF[$key]}
      SECS[$key]=$(echo "${TIMES[$key]}" | median); KB[$key]=$(echo "${MEMS[$key]}" | median)
      log "$key: ${SECS[$key]} s, $((${KB[$key]%.*} / 1024)) MiB (runs:${TIMES[$key]})"
    done
  done
fi

# ---------------------------------------------------------------- depth probe
declare -A DEEPEST FIRSTFAIL DEEPINFO
if [ "$PROBE" = 1 ]; then
  for lang in $LANGS; do
    DEEPEST[$lang]="-"; FIRSTFAIL[$lang]="-"; DEEPINFO[$lang]=""
    if ! lang_available "$lang"; then FIRSTFAIL[$lang]="missing"; continue; fi
    ext=$(ext_of "$lang")
    for n in $PROBE_DEPTHS; do
      file="$OUT/probe/depth_$n.$ext"
      # deep.* sums 1..1000000; the probe is the same program with another bound.
      sed -E "s/(^|[^0-9,])1000000([^0-9,]|$)/\1$n\2/g" "$BENCH/deep.$ext" >"$file"
      read -r -a cmd <<<"$(command_for "$lang" "$file" deep)"
      expect="deep $((n * (n + 1) / 2))"
      log "depth probe / $lang: $n"
      run_once "probe.$lang.$n" "$PROBE_TIMEOUT" "$OUT/probe" "${cmd[@]}"
      if [ "$R_STATUS" = 0 ] && [ "$(cat "$OUT/runs/probe.$lang.$n.out")" = "$expect" ]; then
        DEEPEST[$lang]=$n
        DEEPINFO[$lang]="$R_SECS s, $((R_KB / 1024)) MiB"
      else
        if [ "$R_STATUS" = 0 ]; then reason="wrong output"; else reason=$(why_failed "probe.$lang.$n" "$R_STATUS"); fi
        FIRSTFAIL[$lang]="$n: $reason"
        break
      fi
    done
  done
fi

# ---------------------------------------------------------------- report
fmt_secs() { local k="$1"; case "${STATUS[$k]:-none}" in ok) echo "${SECS[$k]}" ;; fail) echo "fail" ;; missing) echo "missing" ;; *) echo "—" ;; esac; }
fmt_mem() { local k="$1"; if [ "${STATUS[$k]:-}" = ok ]; then awk -v kb="${KB[$k]}" 'BEGIN { printf "%.0f", kb / 1024 }'; else echo "—"; fi; }
ratio() {
  local a="$1" b="$2"
  if [ "${STATUS[$a]:-}" = ok ] && [ "${STATUS[$b]:-}" = ok ]; then
    awk -v x="${SECS[$a]}" -v y="${SECS[$b]}" 'BEGIN { if (y > 0) printf "%.2f", x / y; else print "n/a" }'
  else echo "n/a"; fi
}

report() {
  echo "# Velmor benchmark results"
  echo
  echo "- date: $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "- machine: $(nproc) CPUs ($(grep -m1 'model name' /proc/cpuinfo 2>/dev/null | sed 's/.*: //')), $(awk '/^MemTotal:/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo), kernel $(uname -r)"
  echo "- velmor: $VELMOR_SOURCE (commit $(cd "$ROOT" && git rev-parse --short HEAD 2>/dev/null || echo '?'), working tree as built)"
  echo "- peers: $($LUA -v 2>&1 | head -1 | cut -d' ' -f1-2), $($PYTHON --version 2>&1), $($GUILE --version 2>&1 | head -1)"
  echo "- $RUNS timed runs per cell after one warm-up run; median wall time (seconds) and median peak resident memory (MiB)"
  echo
  if [ "$BENCHES" = 1 ]; then
    echo "| program | velmor s | lua s | python s | guile s | velmor/lua | velmor/python | velmor/guile | velmor MiB | lua MiB | python MiB | guile MiB | outputs |"
    echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|"
    local logsum=0 logn=0 prog lang check notes
    for prog in $PROGRAMS; do
      # Output agreement: every successful language must print exactly what Velmor prints
      # (for fib_macro: what Velmor prints for fib).
      check="ok"; local ref="" refkey=""
      for lang in $LANGS; do
        if [ "${STATUS[$prog.$lang]:-}" = ok ]; then ref="${HASH[$prog.$lang]}"; refkey="$prog.$lang"; break; fi
      done
      [ "$prog" = fib_macro ] && [ "${STATUS[fib.velmor]:-}" = ok ] && [ -n "$ref" ] && \
        [ "${HASH[fib.velmor]}" != "$ref" ] && check="MISMATCH with fib"
      [ -z "$ref" ] && check="no output"
      local differ=""
      for lang in $LANGS; do
        if [ "${STATUS[$prog.$lang]:-}" = ok ] && [ "${HASH[$prog.$lang]}" != "$ref" ]; then
          differ="$differ $lang"
        fi
      done
      [ -n "$differ" ] && check="MISMATCH:$differ differ from ${refkey#*.}"
      echo "| $prog | $(fmt_secs "$prog.velmor") | $(fmt_secs "$prog.lua") | $(fmt_secs "$prog.python") | $(fmt_secs "$prog.guile") | $(ratio "$prog.velmor" "$prog.lua") | $(ratio "$prog.velmor" "$prog.python") | $(ratio "$prog.velmor" "$prog.guile") | $(fmt_mem "$prog.velmor") | $(fmt_mem "$prog.lua") | $(fmt_mem "$prog.python") | $(fmt_mem "$prog.guile") | $check |"
      local r
      r=$(ratio "$prog.velmor" "$prog.python")
      if [ "$r" != n/a ] && [ "$prog" != fib_macro ]; then
        logsum=$(awk -v s="$logsum" -v r="$r" 'BEGIN { if (r > 0) printf "%.9f", s + log(r); else print s }'); logn=$((logn + 1))
      fi
    done
    echo
    if [ "$logn" -gt 0 ]; then
      echo "Geometric mean of velmor/python over $logn programs: $(awk -v s="$logsum" -v n="$logn" 'BEGIN { printf "%.2f", exp(s / n) }')"
    fi
    if [ "${STATUS[fib_macro.velmor]:-}" = ok ] && [ "${STATUS[fib.velmor]:-}" = ok ]; then
      echo
      echo "fib_macro / fib (Velmor, an unused macro in scope): $(ratio fib_macro.velmor fib.velmor)"
    fi
    notes=""
    for prog in $PROGRAMS; do for lang in $LANGS; do
      [ -n "${NOTE[$prog.$lang]:-}" ] && notes="$notes\n- $prog / $lang: ${NOTE[$prog.$lang]}"
    done; done
    if [ -n "$notes" ]; then echo; echo "Failures and notes:"; echo -e "$notes"; fi
    echo
  fi
  if [ "$PROBE" = 1 ]; then
    echo "Recursion depth probe (non-tail sum 1..N; tries $(echo $PROBE_DEPTHS | tr ' ' ','); ${PROBE_TIMEOUT} s and $((MEMCAP / 1048576)) GiB address space per try):"
    echo
    echo "| language | deepest N that printed the right sum | time, peak memory at that N | first failure |"
    echo "|---|---:|---|---|"
    for lang in $LANGS; do
      echo "| $lang | ${DEEPEST[$lang]} | ${DEEPINFO[$lang]:-—} | ${FIRSTFAIL[$lang]} |"
    done
    echo
  fi
}

report | tee "$OUT/results.md"

# Loud mismatch warning at the very end, where it cannot be missed.
if grep -q MISMATCH "$OUT/results.md"; then
  echo >&2
  echo "!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!" >&2
  echo "!!! MISMATCH: some language printed something else; see $OUT/runs/*.out" >&2
  echo "!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!" >&2
  exit 3
fi
