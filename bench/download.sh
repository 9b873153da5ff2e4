#!/usr/bin/env bash
# Compares CHttpDownload with `curl -o` on a 64 MB file from a local server
# (alternating runs, medians). Usage: bench/download.sh [BUILD_DIR] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/default}"
runs="${2:-9}"
bin="$build/bench/bench_download"
[ -x "$bin" ] || cmake --build "$build" --target bench_download >/dev/null
command -v curl >/dev/null || { echo "download.sh: curl is not installed"; exit 2; }
work="$(mktemp -d "${TMPDIR:-/tmp}/pelmora-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
head -c $((64 * 1024 * 1024)) /dev/urandom > "$work/file.bin"
"$bin" "$work/file.bin" "$runs"
