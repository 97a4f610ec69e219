#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for the given number of seconds each, starting from its seed
# corpus (fuzz/corpus/<name>, never written to: what the run finds goes to <build>/corpus/<name>). Inputs
# that crash a target are kept as fuzz/crashes/<name>/crash-*, where the replay tests pick them up once the
# fault is fixed. Prints one line per target: executions per second and the coverage reached.
set -uo pipefail
build=${1:?usage: run-fuzz.sh BUILD_DIR SECONDS}
seconds=${2:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
status=0
printf '%-16s %10s %8s %8s  %s\n' target exec/s cov ft result
for bin in "$build"/fuzz_*; do
  [ -x "$bin" ] || continue
  name=${bin##*/fuzz_}
  work="$build/corpus/$name"
  crashes="$root/fuzz/crashes/$name"
  mkdir -p "$work" "$crashes"
  log="$build/fuzz-$name.log"
  "$bin" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$crashes/" -close_fd_mask=3 \
    "$work" "$root/fuzz/corpus/$name" >"$log" 2>&1
  rc=$?
  result=ok
  [ $rc -eq 0 ] || { result="FAILED (see $log)"; status=1; }
  execs=$(grep -o 'exec/s: [0-9]*' "$log" | tail -1 | awk '{print $2}')
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | awk '{print $2}')
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | awk '{print $2}')
  printf '%-16s %10s %8s %8s  %s\n' "$name" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$result"
done
exit $status
