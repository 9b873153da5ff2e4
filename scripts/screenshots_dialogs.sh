#!/usr/bin/env bash
# Screenshots of the settings dialog (one per settings layout) and the province
# dialog, taken from real windows under Xvfb with the openbox window manager (real
# frames and title bars) and the CJK font, into docs/dialogs/.
# Usage: scripts/screenshots_dialogs.sh [BUILD_DIR]   (default build/screenshots)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/screenshots}"
fc-list | grep "Noto Sans CJK" >/dev/null || { echo "screenshots_dialogs: fonts-noto-cjk is missing"; exit 1; }

[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target dialog_screenshots -j"$(nproc)"
mkdir -p docs/dialogs
scripts/run_on_xvfb.sh --wm "$build/tests/dialogs/dialog_screenshots" docs/dialogs
