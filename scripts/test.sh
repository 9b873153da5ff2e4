#!/usr/bin/env bash
# Does all set-up, then builds and runs every test: the CI build (warnings are
# errors), the core under AddressSanitizer + UndefinedBehaviorSanitizer, the
# concurrency tests under ThreadSanitizer, the fuzz targets for a short budget,
# the Qt tests offscreen (and the window titles on Xvfb), and last the desktop
# install from the Debian package, which is removed again at its end.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"
fuzz_seconds="${PELMORA_FUZZ_SECONDS:-120}"

scripts/setup.sh --no-build
scripts/check_core_no_qt.sh
export QT_QPA_PLATFORM=offscreen

echo "== build and test (ci preset)"
cmake --preset ci >/dev/null
cmake --build --preset ci -j"$jobs"
ctest --test-dir build/ci --output-on-failure -j"$jobs" --timeout 300

echo "== core under address + undefined-behaviour sanitizers"
cmake --preset asan >/dev/null
cmake --build --preset asan -j"$jobs"
ctest --test-dir build/asan --output-on-failure -j"$jobs" --timeout 600 -L core

echo "== concurrency tests under thread sanitizer"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j"$jobs"
ctest --test-dir build/tsan --output-on-failure -j"$jobs" --timeout 600 -L tsan --no-tests=ignore

echo "== fuzz targets (${fuzz_seconds}s budget in all)"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$jobs"
scripts/fuzz.sh "$fuzz_seconds"

echo "== desktop install: validators, Debian package with lintian, apt-get install, smoke run, removal"
scripts/check_install.sh --no-setup

echo "== all tests passed"
