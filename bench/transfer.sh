#!/usr/bin/env bash
# Transfer figures: a max sample package written into an emulated device that
# runs in its own pelmora-devsim process.
#  1. USB full-speed timing (1000 us per report): wall time against link time
#     (target <= 1.03) and the host's CPU share (target <= 5 % of one core).
#  2. No link delay: throughput through the sim link (target >= 20 MB/s of
#     package data, wall clock). The rate per second of host CPU time and the
#     emulator process's CPU time are printed too.
# Usage: bench/transfer.sh [BUILD_DIR]   (default build/default)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/default}"
devsim="$build/tools/devsim/pelmora-devsim"
bench="$build/bench/bench_transfer"
[[ -x "$devsim" && -x "$bench" ]] || { echo "build pelmora-devsim and bench_transfer in $build first" >&2; exit 2; }

work="$(mktemp -d)"
devsim_pid=""
cleanup() {
    [[ -n "$devsim_pid" ]] && kill "$devsim_pid" 2>/dev/null && wait "$devsim_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

run() {  # run REPORT_US
    local report_us="$1"
    rm -rf "$work/sim" "$work/ready"; mkdir -p "$work/sim"
    "$devsim" --sim-dir "$work/sim" --device bench:kind3 --report-us "$report_us" --erase-us 0 \
        --ready-file "$work/ready" >/dev/null 2>&1 &
    devsim_pid=$!
    for _ in $(seq 1 200); do [[ -s "$work/ready" ]] && break; sleep 0.05; done
    [[ -s "$work/ready" ]] || { echo "pelmora-devsim did not start" >&2; exit 1; }
    local hz ticks0 ticks1
    hz=$(getconf CLK_TCK)
    ticks0=$(awk '{print $14 + $15}' "/proc/$devsim_pid/stat")
    "$bench" --sim-dir "$work/sim" --size max --report-us "$report_us" | tee "$work/out"
    ticks1=$(awk '{print $14 + $15}' "/proc/$devsim_pid/stat")
    awk -v t=$((ticks1 - ticks0)) -v hz="$hz" '/^wall time/ {printf "emulator cpu      %.3f s (%.0f %% of one core)\n", t / hz, 100 * t / hz / $3}' "$work/out"
    kill "$devsim_pid"; wait "$devsim_pid" 2>/dev/null || true; devsim_pid=""
}

echo "== USB full speed (1000 us per report)"
run 1000
ratio=$(awk '/^wall \/ link/ {print $4}' "$work/out")
cpu=$(awk '/^host cpu/ {gsub(/\(/, "", $5); print $5}' "$work/out")
echo "wall/link $ratio (target <= 1.03), host cpu $cpu % (target <= 5)"

echo "== no link delay"
run 0
rate=$(awk '/^throughput/ {print $2}' "$work/out")
echo "throughput $rate MB/s wall (target >= 20)"

awk -v r="$ratio" -v c="$cpu" -v t="$rate" 'BEGIN { ok = (r <= 1.03 && c <= 5 && t >= 20); print (ok ? "PASS" : "FAIL"); exit !ok }'
