#!/usr/bin/env bash
# Runs every harness of a fuzz build for a given time, a few at once, and
# prints executions and time per harness. Exits non-zero on any finding.
#
#   fuzz/run.sh BUILD_DIR SECONDS [PARALLEL] [HARNESS...]
#
# Each harness starts from its seeds (fuzz/corpus/NAME, read only) and the
# inputs earlier runs kept (BUILD_DIR/corpus/NAME), with the dictionary
# fuzz/dict/NAME.dict. Findings are written to BUILD_DIR/findings/, logs to
# BUILD_DIR/logs/.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:?build directory}
seconds=${2:?seconds per harness}
parallel=${3:-3}
shift $(( $# < 3 ? $# : 3 ))
harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
  for f in fuzz/*_fuzz.cc; do harnesses+=("$(basename "$f" _fuzz.cc)"); done
fi
mkdir -p "$build/logs" "$build/findings"

# Instrumented frames are several times larger than release ones: inputs at
# the nesting limit need more than the default 8 MiB stack here.
ulimit -s 65536 2>/dev/null || true

# libFuzzer's -timeout is wall-clock time per input, so on a busy machine an
# input that takes a second of CPU can pass it. A timeout is therefore
# rerun alone under a CPU-time limit of the same 10 s (ulimit -t, which
# load cannot stretch): an input that ends within it was slowed down by
# the load and is no finding. Its artifact moves to findings/NAME/load/ and
# the harness goes on for the rest of its time; an input that runs out of
# CPU time as well is a finding.
timeout=10

# CPU seconds (user + system) the input takes when run alone, or nothing when
# it does not end within the timeout's CPU time.
cpu_seconds() {
  local binary=$1 input=$2 TIMEFORMAT='%U %S' out
  # (bash reports no time for a subshell that ends in `exec`, nor for the
  # last command of a command substitution: hence no exec, and the echo.)
  out=$( { time (ulimit -t "$timeout"; "$binary" -timeout=0 -rss_limit_mb=2048 "$input" >/dev/null 2>&1); } 2>&1
    echo "exit $?")
  [[ $out == *"exit 0" ]] || return 0
  awk 'NR == 1 { print $1 + $2 }' <<<"$out"
}

run_one() {
  local name=$1
  local corpus="$build/corpus/$name"
  mkdir -p "$corpus" "$build/findings/$name"
  local dict=()
  [ -f "fuzz/dict/$name.dict" ] && dict=(-dict="fuzz/dict/$name.dict")
  local log="$build/logs/$name.log" binary="$build/fuzz/${name}_fuzz"
  local start=$SECONDS left=$seconds rc execs=0 loads=0 from n run cpu input
  : >"$log"
  while :; do
    from=$(($(wc -l <"$log") + 1))
    "$binary" "${dict[@]}" -max_total_time="$left" -timeout="$timeout" -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$build/findings/$name/" \
      "$corpus" "fuzz/corpus/$name" >>"$log" 2>&1
    rc=$?
    run=$(tail -n +"$from" "$log")
    n=$(grep -o 'stat::number_of_executed_units: [0-9]*' <<<"$run" | grep -o '[0-9]*$')
    execs=$((execs + ${n:-0}))
    [ $rc -eq 0 ] && break
    grep -q '^SUMMARY: libFuzzer: timeout' <<<"$run" || break
    input=$(grep -o 'Test unit written to .*' <<<"$run" | sed 's/^Test unit written to //')
    [ -f "$input" ] || break
    cpu=$(cpu_seconds "$binary" "$input")
    [ -n "$cpu" ] || break
    mkdir -p "$build/findings/$name/load"
    mv "$input" "$build/findings/$name/load/"
    echo "run.sh: $input reruns in $cpu s of CPU: a timeout of the machine's load, not a finding" >>"$log"
    loads=$((loads + 1))
    left=$((start + seconds - SECONDS))
    if [ $left -le 0 ]; then
      rc=0
      break
    fi
  done
  local note=""
  [ $loads -gt 0 ] && note=" ($loads timeouts of load, see the log)"
  if [ $rc -eq 0 ]; then
    printf '%-20s ok       %10s executions in %s s%s\n' "$name" "$execs" "$((SECONDS - start))" "$note"
  else
    printf '%-20s FINDING  see %s\n' "$name" "$log"
  fi
  return $rc
}
export -f run_one
export -f cpu_seconds
export build seconds timeout

printf '%s\n' "${harnesses[@]}" | xargs -P "$parallel" -I{} bash -c 'run_one {}'
