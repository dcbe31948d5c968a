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

run_one() {
  local name=$1
  local corpus="$build/corpus/$name"
  mkdir -p "$corpus" "$build/findings/$name"
  local dict=()
  [ -f "fuzz/dict/$name.dict" ] && dict=(-dict="fuzz/dict/$name.dict")
  "$build/fuzz/${name}_fuzz" "${dict[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/findings/$name/" \
    "$corpus" "fuzz/corpus/$name" >"$build/logs/$name.log" 2>&1
  local rc=$?
  local execs time
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$build/logs/$name.log" | grep -o '[0-9]*$')
  time=$(grep -o 'Done [0-9]* runs in [0-9]* second' "$build/logs/$name.log" | grep -o 'in [0-9]*' | grep -o '[0-9]*')
  if [ $rc -eq 0 ]; then
    printf '%-20s ok       %10s executions in %s s\n' "$name" "${execs:-?}" "${time:-$seconds}"
  else
    printf '%-20s FINDING  see %s\n' "$name" "$build/logs/$name.log"
  fi
  return $rc
}
export -f run_one
export build seconds

printf '%s\n' "${harnesses[@]}" | xargs -P "$parallel" -I{} bash -c 'run_one {}'
