#!/usr/bin/env bash
# Replays the seed corpora fuzz/corpus/<target>, then runs every fuzz target from
# build/fuzz for a share of the given budget (seconds), seeded from them. Run longer by hand: scripts/fuzz.sh 3600
set -euo pipefail
cd "$(dirname "$0")/.."
budget="${1:-60}"
targets=()
for t in build/fuzz/fuzz/fuzz_*; do [ -x "$t" ] && targets+=("$t"); done
[ ${#targets[@]} -gt 0 ] || { echo "fuzz: no targets built"; exit 0; }
share=$(( budget / ${#targets[@]} )); [ "$share" -ge 5 ] || share=5
# Every input of the seed corpora first, once each (findings are kept there), so
# a fault that came back fails whatever the budget.
for t in "${targets[@]}"; do
  name="$(basename "$t")"
  [ -d "fuzz/corpus/$name" ] || continue
  echo "fuzz: $name replays fuzz/corpus/$name"
  "$t" -runs=1 -timeout=10 -rss_limit_mb=2048 fuzz/corpus/"$name"/* 2>&1 | tail -n 3
done
for t in "${targets[@]}"; do
  name="$(basename "$t")"
  work="build/fuzz/corpus/$name"; mkdir -p "$work"
  seeds=(); [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  echo "fuzz: $name for ${share}s"
  "$t" -max_total_time="$share" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$work" "${seeds[@]}" 2>&1 | tail -n 12
done
