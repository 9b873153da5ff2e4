#!/usr/bin/env bash
# Does all set-up, checks the layers of the includes, then builds and runs every
# test through the test presets: the CI build (warnings are errors), the web
# updater in headless Chromium, the core and the windows under
# AddressSanitizer + UndefinedBehaviorSanitizer, the
# concurrency tests under ThreadSanitizer, the fuzz targets for a short budget,
# the Qt tests offscreen (and the window titles on Xvfb), the Windows build with
# its tests and tools under wine, the tools, the udev rule and the window on the
# kernel's HID stack in a QEMU guest (and the Windows tool through wine's), and last the desktop
# install from the Debian package, which is removed again at its end.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"
# Each stage's ctest writes a JUnit report; a skip that scripts/check_skips.sh
# does not explain fails the stage.
fuzz_seconds="${PELMORA_FUZZ_SECONDS:-120}"

scripts/setup.sh --no-build
scripts/check_layers.sh
export QT_QPA_PLATFORM=offscreen

echo "== build and test (ci preset)"
cmake --preset ci >/dev/null
cmake --build --preset ci -j"$jobs"
ctest --preset ci -j"$jobs" --output-junit "$PWD/build/ci/junit.xml"
scripts/check_skips.sh ci "build/ci/junit.xml"
echo "== README's command blocks"
scripts/check_readme.sh build/ci/tools

echo "== web updater: the core in WebAssembly, the page, and its browser tests"
scripts/web.sh --test

echo "== core and windows under address + undefined-behaviour sanitizers"
cmake --preset asan >/dev/null
cmake --build --preset asan -j"$jobs"
ctest --preset asan -j"$jobs" --output-junit "$PWD/build/asan/junit.xml"
scripts/check_skips.sh asan "build/asan/junit.xml"

echo "== concurrency tests under thread sanitizer"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j"$jobs"
ctest --preset tsan -j"$jobs" --output-junit "$PWD/build/tsan/junit.xml"
scripts/check_skips.sh tsan "build/tsan/junit.xml"

echo "== fuzz targets (${fuzz_seconds}s budget in all)"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$jobs"
scripts/fuzz.sh "$fuzz_seconds"

echo "== Windows build (mingw-w64) and its tests under wine"
cmake --preset windows >/dev/null
cmake --build --preset windows -j"$jobs"
# One wine session for the whole stage, started with its output elsewhere. A
# session that starts and ends with each test costs every test its start-up,
# can end under a test that is just connecting ("recvmsg: Connection reset by
# peer"), and keeps a test's output open while its services linger.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEPREFIX="$PWD/build/windows/wineprefix"
mkdir -p "$WINEPREFIX"
wineserver -p </dev/null >/dev/null 2>&1
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
wine cmd /c exit </dev/null >/dev/null 2>&1
# One desktop for the stage too: without a holder, every test that makes a
# window starts wine's desktop process of its own, one more start that can fail.
desktop_log=build/windows/wine-desktop.log
wine build/windows/tests/desktop/pelmora_wine_desktop.exe </dev/null >"$desktop_log" 2>&1 &
for _ in $(seq 300); do grep -q '^ready' "$desktop_log" && break; sleep 0.1; done
grep -q '^ready' "$desktop_log" || echo "note: no desktop held for the stage: $(cat "$desktop_log")"
ctest --preset windows -j"$jobs" --output-junit "$PWD/build/windows/junit.xml"
scripts/check_skips.sh windows "build/windows/junit.xml"
scripts/check_windows.sh
wineserver -k >/dev/null 2>&1 || true
trap - EXIT

echo "== the real HID path: a QEMU guest with Debian's kernel, uhid, hidraw, udev and wine's winebus"
scripts/check_hid.sh

echo "== desktop install: validators, Debian package with lintian, apt-get install, smoke run, removal"
scripts/check_install.sh --no-setup

echo "== all tests passed"
