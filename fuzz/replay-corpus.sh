#!/usr/bin/env bash
# replay-corpus.sh <fuzz target> <corpus folder> [runs]: runs the target once over every file of the
# corpus. With `runs`, then fuzzes for that many runs more from a fixed seed, starting from the corpus
# (the target's own mutator at work too); what it finds new goes to a scratch folder that is removed,
# never into the corpus. Fails on a crash, a leak, a sanitizer report or an input that takes longer
# than 2 s (10 s while fuzzing, which runs beside other tests; the target's own deadlines are far
# shorter).
set -euo pipefail
target=$1
corpus=$2
runs=${3:-}
shopt -s nullglob
inputs=("$corpus"/*)
if [ ${#inputs[@]} -eq 0 ]; then
  echo "replay-corpus: no inputs in $corpus" >&2
  exit 1
fi
options=(-rss_limit_mb=2560)
"$target" "${options[@]}" -timeout=2 "${inputs[@]}"
[ -z "$runs" ] && exit 0
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# Runs count the corpus's own inputs too, which are read first.
"$target" "${options[@]}" -timeout=10 -seed=151 -runs=$(( ${#inputs[@]} + runs )) -print_final_stats=1 "$scratch" "$corpus"
