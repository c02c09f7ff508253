#!/usr/bin/env bash
# replay-corpus.sh <fuzz target> <corpus folder>: runs the target once over every file of the
# corpus, nothing new generated. Fails on a crash, a leak, a sanitizer report or an input that
# takes longer than 2 s.
set -euo pipefail
target=$1
corpus=$2
shopt -s nullglob
inputs=("$corpus"/*)
if [ ${#inputs[@]} -eq 0 ]; then
  echo "replay-corpus: no inputs in $corpus" >&2
  exit 1
fi
exec "$target" -timeout=2 -rss_limit_mb=2560 "${inputs[@]}"
