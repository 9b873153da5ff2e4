#!/usr/bin/env bash
# Update figures: a max sample package written into fresh emulated devices at
# USB full-speed timing (1000 us per report), once by SendPackage alone and once
# as a whole local-route update through the update worker, alternating A B B A
# in one run. Target: whole update <= 1.01 x SendPackage alone. Takes about ten
# minutes (four writes of about 8 MB at 64 bytes per millisecond).
# Usage: bench/update.sh [BUILD_DIR] [extra bench_update options]   (default build/default)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/default}"
shift || true
cmake --build "$build" --target bench_update >/dev/null
"$build/bench/bench_update" --size max --report-us 1000 "$@"
