#!/usr/bin/env bash
# run-fuzzers.sh <build folder> <seconds> [targets...]: fuzzes each target for <seconds>, one after
# the other, starting from its seed corpus and its dictionary. New inputs go to
# <build folder>/corpus/<target>, never into the seeds; a crash leaves its input in
# <build folder>/findings/<target>. Prints per target the executions per second and the coverage,
# and fails when any target found something.
set -uo pipefail
build=$1
seconds=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=($(ls "$here/corpus"))
fi
status=0
summary=()
for target in "${targets[@]}"; do
  work="$build/corpus/$target"
  findings="$build/findings/$target"
  mkdir -p "$work" "$findings"
  options=(-max_total_time="$seconds" -timeout=2 -rss_limit_mb=2560 -print_final_stats=1
           -artifact_prefix="$findings/")
  [ -f "$here/dictionaries/$target.dict" ] && options+=(-dict="$here/dictionaries/$target.dict")
  log="$build/findings/$target.log"
  echo "fuzzing $target for $seconds s"
  if "$build/fuzz/$target" "${options[@]}" "$work" "$here/corpus/$target" >"$log" 2>&1; then
    result="no findings"
  else
    result="FOUND: see $findings and $log"
    status=1
  fi
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*')
  summary+=("$(printf '%-18s %10s exec/s  cov %6s  %s' "$target" "$(( ${runs:-0} / seconds ))" "${cov:-?}" "$result")")
done
printf '%s\n' "${summary[@]}"
exit $status
