#!/usr/bin/env bash
# Runs every fuzz target for FUZZ_SECONDS (default 60), up to nproc at once,
# each from its seed corpus in fuzz/corpus/<target>/ (never written to: new
# inputs go to a working corpus in the build directory). Prints executions
# per second and total executions per target; fails when any target finds a
# crash, a leak or a broken invariant, leaving the input under
# <build>/artifacts/<target>/.
set -uo pipefail
build=${1:?usage: run-fuzz.sh BUILD_DIR}
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-$(nproc)}
root=$(cd "$(dirname "$0")/.." && pwd)

targets=()
for exe in "$build"/fuzz/fuzz_*; do
  [ -x "$exe" ] && targets+=("$(basename "$exe" | sed 's/^fuzz_//')")
done
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets in $build/fuzz"; exit 1; }

run_one() {
  local t=$1 build=$2 seconds=$3 root=$4
  local work="$build/corpus/$t" art="$build/artifacts/$t/" log="$build/logs/$t.log"
  mkdir -p "$work" "$art" "$(dirname "$log")"
  local seeds="$root/fuzz/corpus/$t"
  [ -d "$seeds" ] || seeds=""
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 \
    -rss_limit_mb=2048 -artifact_prefix="$art" "$work" $seeds >"$log" 2>&1
  local rc=$?
  local execs speed
  execs=$(grep -m1 'stat::number_of_executed_units' "$log" | awk '{print $2}')
  speed=$(grep -m1 'stat::average_exec_per_sec' "$log" | awk '{print $2}')
  if [ $rc -eq 0 ]; then
    printf '%-20s ok      %10s exec/s %12s executions\n' "$t" "${speed:-?}" "${execs:-?}"
  else
    printf '%-20s FAILED  (exit %d) see %s\n' "$t" "$rc" "$log"
    grep -m5 -E 'invariant failed|ERROR: |SUMMARY' "$log" | sed 's/^/    /'
  fi
  return $rc
}
export -f run_one

printf '%s\n' "${targets[@]}" |
  xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$build" "$seconds" "$root"
