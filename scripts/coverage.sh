#!/usr/bin/env bash
# Line and branch coverage of the product folders by the whole suite: a gcc
# --coverage build of its own (build/coverage), its tests, and one line per folder.
# Usage: scripts/coverage.sh [--report-only] [SOURCE_DIR] [BUILD_DIR]
set -euo pipefail
report_only=0
[ "${1:-}" = "--report-only" ] && { report_only=1; shift; }
src="$(cd "${1:-$(dirname "$0")/..}" && pwd)"
build="${2:-$src/build/coverage}"
jobs="$(nproc)"

if [ "$report_only" -eq 0 ]; then
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELMORA_PROFILE=branded \
    -DPELMORA_BUILD_BENCH=OFF -DCMAKE_C_FLAGS=--coverage -DCMAKE_CXX_FLAGS=--coverage \
    -DCMAKE_EXE_LINKER_FLAGS=--coverage -DCMAKE_SHARED_LINKER_FLAGS=--coverage >/dev/null
  cmake --build "$build" -j"$jobs"
  find "$build" -name '*.gcda' -delete
  # A failing test still leaves its counts; the figures are of the suite as it ran.
  QT_QPA_PLATFORM=offscreen ctest --test-dir "$build" -j"$jobs" --timeout 300 \
    --output-on-failure >"$build/ctest.log" 2>&1 || echo "coverage: some tests failed (see $build/ctest.log)"
  tail -3 "$build/ctest.log"
fi

folders=(app config desktop device dialogs net package session text emulator tools/cli tools/devsim tools/pack)
filters=()
for f in "${folders[@]}"; do filters+=(--filter "$src/$f/"); done
gcovr -r "$src" "$build" "${filters[@]}" --exclude-throw-branches -j "$jobs" \
  --json-summary "$build/coverage.json" >/dev/null
python3 - "$build/coverage.json" "${folders[@]}" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))
folders = sys.argv[2:]
sums = {f: [0, 0, 0, 0] for f in folders + ["all"]}
for entry in data["files"]:
    name = entry["filename"]
    owner = max((f for f in folders if name.startswith(f + "/")), key=len, default=None)
    if owner is None:
        continue
    for key in (owner, "all"):
        s = sums[key]
        s[0] += entry["line_covered"]; s[1] += entry["line_total"]
        s[2] += entry["branch_covered"]; s[3] += entry["branch_total"]
def pct(a, b):
    return f"{100.0 * a / b:5.1f} %" if b else "   -   "
print(f"{'folder':<14}{'lines':>24}{'branches':>24}")
for key in folders + ["all"]:
    lc, lt, bc, bt = sums[key]
    print(f"{key:<14}{pct(lc, lt):>9} ({lc:>5}/{lt:<5}){pct(bc, bt):>11} ({bc:>5}/{bt:<5})")
PY
