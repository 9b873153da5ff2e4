#!/usr/bin/env bash
# Window figures of the desktop program against an emulated device that runs in
# its own pelmora-devsim process at USB full speed (1000 us per report):
#  1. start-up: process start until the main window is shown, with the device
#     plugged in (opened and read during start-up) and without (target <= 500 ms
#     for the slowest of five runs of each);
#  2. transfer: while the largest sample package is written, the longest time
#     the window's thread does not serve a 5 ms probe timer (target <= 50 ms).
# Runs under Xvfb when xvfb-run is installed, else on the offscreen platform.
# Usage: bench/window.sh [BUILD_DIR] [SECONDS]   (defaults build/default, 20)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/default}"
seconds="${2:-20}"
devsim="$build/tools/devsim/pelmora-devsim"
pack="$build/tools/pack/pelmora-pack"
bench="$build/bench/ui/bench_window"
for f in "$devsim" "$pack" "$bench"; do
    [[ -x "$f" ]] || { echo "build pelmora-devsim, pelmora-pack and bench_window in $build first" >&2; exit 2; }
done

work="$(mktemp -d)"
devsim_pid=""
cleanup() {
    [[ -n "$devsim_pid" ]] && kill "$devsim_pid" 2>/dev/null && wait "$devsim_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/sim" "$work/runtime" "$work/tmp"
chmod 700 "$work/runtime"
export PELMORA_SIM_DIR="$work/sim" XDG_RUNTIME_DIR="$work/runtime" TMPDIR="$work/tmp" XDG_STATE_HOME="$work/state"

display=()
if command -v xvfb-run >/dev/null; then
    display=(xvfb-run -a -s "-screen 0 1280x1024x24")
    platform="xcb (Xvfb)"
else
    export QT_QPA_PLATFORM=offscreen
    platform="offscreen"
fi
echo "platform: $platform"

startup_runs() {  # LABEL
    local worst=0 ms
    for _ in 1 2 3 4 5; do
        ms=$("${display[@]}" "$bench" startup | awk '/^window shown/ {print $4}')
        echo "  $1: $ms ms"
        worst=$(awk -v a="$worst" -v b="$ms" 'BEGIN {print (b > a ? b : a)}')
    done
    echo "$worst"
}

echo "== start-up, no device"
worst_none=$(startup_runs "no device" | tee /dev/stderr | tail -1)

"$devsim" --sim-dir "$work/sim" --device bench:kind3 --report-us 1000 --erase-us 0 \
    --ready-file "$work/ready" >/dev/null 2>&1 &
devsim_pid=$!
for _ in $(seq 1 200); do [[ -s "$work/ready" ]] && break; sleep 0.05; done
[[ -s "$work/ready" ]] || { echo "pelmora-devsim did not start" >&2; exit 1; }

echo "== start-up, device plugged in"
worst_device=$(startup_runs "device" | tee /dev/stderr | tail -1)

echo "== transfer of the largest sample package, ${seconds} s probed"
"$pack" sample --size max "$work/max.dpq" >/dev/null
"${display[@]}" "$bench" transfer --package "$work/max.dpq" --seconds "$seconds" | tee "$work/out"
stall=$(awk '/^longest stall/ {print $3}' "$work/out")

echo "start-up worst $worst_none ms without device, $worst_device ms with (target <= 500); longest stall $stall ms (target <= 50)"
awk -v a="$worst_none" -v b="$worst_device" -v s="$stall" \
    'BEGIN { ok = (a <= 500 && b <= 500 && s <= 50); print (ok ? "PASS" : "FAIL"); exit !ok }'
