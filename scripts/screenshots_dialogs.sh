#!/usr/bin/env bash
# Screenshots of the settings dialog (one per settings layout) and the province
# dialog, taken from real windows under Xvfb with the CJK font, into docs/dialogs/.
# Usage: scripts/screenshots_dialogs.sh [BUILD_DIR]   (default build/screenshots)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/screenshots}"
command -v xvfb-run >/dev/null || { echo "screenshots_dialogs: xvfb-run is missing (apt-get install xvfb xauth)"; exit 1; }
fc-list | grep "Noto Sans CJK" >/dev/null || { echo "screenshots_dialogs: fonts-noto-cjk is missing"; exit 1; }

[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target dialog_screenshots -j"$(nproc)"
mkdir -p docs/dialogs
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1600x1000x24 -dpi 96" \
  "$build/tests/dialogs/dialog_screenshots" docs/dialogs
