#!/usr/bin/env bash
# Builds a max-size sample package with pelmora-pack and prints the package
# figures (load vs read, scrambler vs memcpy, province assembly vs sort).
#   bench/package.sh [BUILD_DIR]   (default build/default)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/default}"
cmake --build "$build" --target pelmora-pack bench_package >/dev/null
pkg="$(mktemp --suffix=.dpq)"
trap 'rm -f "$pkg"' EXIT
"$build/tools/pack/pelmora-pack" sample "$pkg" --size max --seed 1
"$build/bench/bench_package" "$pkg"
