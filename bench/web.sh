#!/usr/bin/env bash
# The web page's transfer of the max sample package into an emulated device at
# USB full speed (1000 us per report), through the page's own WebHID code, the
# WebHID stand-in and its bridge: wall time against the link time of the reports
# it moved (target <= 1.05). Needs scripts/web.sh's build and the native tools
# of build/ci (PELMORA_TOOLS_DIR for another build's tools/).
# Usage: bench/web.sh [max|small] [REPORT_US]
set -euo pipefail
cd "$(dirname "$0")/.."
[ -f build/web/index.html ] || scripts/web.sh
cd web
node test/bench.mjs "${1:-max}" "${2:-1000}" | tee /dev/stderr | awk '/^wall \/ link/ {
  ok = ($4 <= 1.05); printf "wall/link %s (target <= 1.05): %s\n", $4, ok ? "PASS" : "FAIL"; exit !ok }'
