#!/usr/bin/env bash
# Runs every benchmark listed in <build>/bench/benchmarks.txt (written by
# bench/CMakeLists.txt): a line starting with "#" is the next benchmark's
# description, every other line a command. Prints each benchmark's
# description, its output and its run time, and at the end the ones that
# failed; fails when any did.
#
#   bench/run.sh BUILD
set -uo pipefail
build=${1:?usage: bench/run.sh BUILD}
list=$build/bench/benchmarks.txt
[ -f "$list" ] || { echo "no $list: build the target quorrel_bench first" >&2; exit 1; }

# Debian's Google Benchmark library was compiled without NDEBUG, and every
# program linked with it says so on each run. That concerns the library's own
# bookkeeping, not the code measured (built -O2 -DNDEBUG), so the line is
# explained here once and dropped from the output below.
banner='Library was built as DEBUG. Timings may be affected.'
echo "Note: rows of Google Benchmark programs show wall time (Time) and CPU time (CPU) per iteration;"
echo "the library's warning \"$banner\" concerns the Debian build of the"
echo "library itself, not the code measured (built -O2 -DNDEBUG), and is left out below."
echo "Load average at the start: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"

failed=()
about=""
start_all=$SECONDS
while IFS= read -r line; do
  [ -n "$line" ] || continue
  if [ "${line:0:1}" = "#" ]; then
    about=${line#"#"}
    about=${about# }
    continue
  fi
  # The program's name, or the script's when the command runs one.
  name=${line%% *}
  name=${name##*/}
  case $name in
    node | env) name=$(grep -o '[^ /]*\.\(py\|cjs\)\b' <<<"$line" | head -n 1) ;;
  esac
  echo
  echo "== $name${about:+: $about}"
  start=$SECONDS
  bash -c "$line" 2>&1 | grep -v --line-buffered -F "$banner"
  status=${PIPESTATUS[0]}
  if [ "$status" -eq 0 ]; then
    echo "-- $name: $((SECONDS - start)) s"
  else
    echo "-- $name: FAILED (exit $status) after $((SECONDS - start)) s"
    failed+=("$name")
  fi
  about=""
done <"$list"

echo
echo "All benchmarks: $((SECONDS - start_all)) s; load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
